/*
 * Draws a two-panel timeline of one recording with cairo and writes it as PNG or SVG. TimelineData
 * gathers per-frame RMS and noise floor through addFrame, keeping at most maxFrames frames, and
 * per-frame events through addEvent. draw lays out a level panel (dBFS curves, analysis bands,
 * loud bars, class labels), a probability panel (top-class bars against thresholds) and a legend,
 * all on one shared time window. plotPathsFor and checkPlotPath check output paths before the run.
 * writeTimelinePlot renders into a temporary file beside the target and renames it over the target
 * when complete.
 */
#include "timeline_plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "output_text.h"
#include "zq_event_levels.h"

namespace zq_detect {

namespace {

// Picture size, in pixels for PNG and points for SVG; every panel and legend position below is in
// these coordinates.
constexpr double kWidth = 1400;
constexpr double kHeight = 760;
constexpr double kLeft = 80, kRight = 20, kTop = 50;
constexpr double kLevelBottom = 400;                 // level panel: kTop .. kLevelBottom
constexpr double kScoreTop = 450, kScoreBottom = 640;  // probability panel
// Levels are plotted from -80 to 0 dBFS, and anything quieter is clamped onto the bottom edge.
constexpr double kDbMin = -80.0, kDbMax = 0.0;

// Returns the extension with its dot, lower-cased, or "" when there is no dot after the last
// separator. Example: "a.b/PLOT.PNG" gives ".png", while "a.b/plot" gives "".
std::string lowerExtension(const std::string &path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// Colours of classes 1..7 (index 0 unused).
const double kClassColours[8][3] = {{0.5, 0.5, 0.5},   {0.85, 0.33, 0.1}, {0.8, 0.1, 0.45}, {0.2, 0.55, 0.8},
                                    {0.45, 0.3, 0.15}, {0.55, 0.4, 0.8}, {0.9, 0.6, 0.0},  {0.2, 0.6, 0.3}};

// Draws text (made printable UTF-8 first: cairo refuses anything else and
// would fail the whole picture), left-aligned at x, centred on it, or ending
// at it.
void drawText(cairo_t *cr, double x, double y, const std::string &raw, double size, bool centred = false,
              bool right = false) {
  const std::string text = printableText(raw);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  double at = x;
  // Centring uses the ink extent (width and x_bearing). Right alignment uses x_advance, so the pen
  // ends exactly at x.
  if (centred) at = x - ext.width / 2 - ext.x_bearing;
  if (right) at = x - ext.x_advance;
  cairo_move_to(cr, at, y);
  cairo_show_text(cr, text.c_str());
}

// A panel: its rectangle, and the stretch of time [t0, t0 + seconds] it shows.
struct Frame {
  double x0, x1, y0, y1;
  double t0;
  double seconds;
  // Maps time to x linearly; a window of zero length puts everything at x0 instead of dividing by
  // zero.
  double xAt(double t) const { return x0 + (x1 - x0) * (seconds > 0 ? (t - t0) / seconds : 0); }
  double yAt(double rms) const {
    // Converts RMS to dBFS and clamps it, so 0 dBFS lands on y0 and -80 on y1. Example: -40 dBFS
    // lands halfway down.
    double db = std::clamp(static_cast<double>(zq_events::rmsToDbfs(static_cast<float>(rms))), kDbMin, kDbMax);
    return y1 - (y1 - y0) * (db - kDbMin) / (kDbMax - kDbMin);
  }
};

// Keeps what is drawn next inside the panel (until cairo_restore).
void clipTo(cairo_t *cr, const Frame &f) {
  // Must be paired with a cairo_restore; both panel functions restore before calling finishPanel.
  cairo_save(cr);
  cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
  cairo_clip(cr);
}

// Start of the picture's window in seconds, the end of the input, and the end
// of the quiet frames added after it.
double windowStart(const TimelineData &d) { return static_cast<double>(d.firstFrame) * d.frameSeconds; }
// The time just after the last kept frame, without the padding.
double inputEnd(const TimelineData &d) {
  return static_cast<double>(d.firstFrame + static_cast<int64_t>(d.rms.size())) * d.frameSeconds;
}
double paddedEnd(const TimelineData &d) { return inputEnd(d) + static_cast<double>(d.paddedFrames) * d.frameSeconds; }
// Absolute time of a frame in the recording, not relative to the window.
double frameTime(const TimelineData &d, int64_t frame) { return static_cast<double>(frame) * d.frameSeconds; }

// The quiet frames added after the end of the input, hatched, so a padded
// analysis is not read as audio.
void drawPadding(cairo_t *cr, const Frame &f, const TimelineData &data, bool label) {
  if (data.paddedFrames <= 0) return;
  const double x = f.xAt(inputEnd(data));
  cairo_save(cr);
  // Clips to the padded part, so the hatching lines, which start left of x, stay inside it.
  cairo_rectangle(cr, x, f.y0, f.x1 - x, f.y1 - f.y0);
  cairo_clip(cr);
  cairo_set_source_rgba(cr, 0.55, 0.55, 0.55, 0.18);
  cairo_rectangle(cr, x, f.y0, f.x1 - x, f.y1 - f.y0);
  cairo_fill(cr);
  cairo_set_source_rgba(cr, 0.4, 0.4, 0.4, 0.5);
  cairo_set_line_width(cr, 1);
  // Each line rises the panel's height over the same width, at 45 degrees, spaced 8 apart.
  // Starting one height left of x covers the corner at x.
  for (double hx = x - (f.y1 - f.y0); hx < f.x1; hx += 8) {
    cairo_move_to(cr, hx, f.y1);
    cairo_line_to(cr, hx + (f.y1 - f.y0), f.y0);
  }
  cairo_stroke(cr);
  // Ends the hatch clip; the boundary line and its label are drawn unclipped.
  cairo_restore(cr);
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  cairo_set_line_width(cr, 1.5);
  cairo_move_to(cr, x, f.y0);
  cairo_line_to(cr, x, f.y1);
  cairo_stroke(cr);
  if (label) {
    cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
    drawText(cr, x - 4, f.y1 - 6, "end of input", 10, false, true);
  }
}

// Ends a panel once its clip is restored: the padded frames over it, then
// its border.
void finishPanel(cairo_t *cr, const Frame &f, const TimelineData &data, bool label_padding) {
  // Padding is drawn over the bands and curves, so anything beneath it is dimmed.
  drawPadding(cr, f, data, label_padding);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
  cairo_stroke(cr);
}

void drawSeries(cairo_t *cr, const Frame &f, const TimelineData &data, const std::deque<float> &values,
                double offset) {
  if (values.empty()) return;
  for (size_t i = 0; i < values.size(); ++i) {
    // Each value sits at the middle of its frame. Index 0 is firstFrame because addFrame trims rms
    // and noiseFloor together.
    double x = f.xAt(frameTime(data, data.firstFrame + static_cast<int64_t>(i)) + 0.5 * data.frameSeconds);
    // offset is added in RMS before the conversion to dBFS, so the trigger and loud lines sit a
    // fixed RMS margin above the floor, not a fixed number of dB.
    double y = f.yAt(static_cast<double>(values[i]) + offset);
    if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
  }
  cairo_stroke(cr);
}


void drawLegendItem(cairo_t *cr, double x, double y, double r, double g, double b, bool dashed, const char *text) {
  cairo_set_source_rgb(cr, r, g, b);
  cairo_set_line_width(cr, 2);
  if (dashed) {
    const double dash[] = {6, 4};
    cairo_set_dash(cr, dash, 2, 0);
  }
  cairo_move_to(cr, x, y - 4);
  cairo_line_to(cr, x + 24, y - 4);
  cairo_stroke(cr);
  // Turns dashing off so later strokes are solid.
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, x + 30, y, text, 12);
}

std::string className(const TimelineData &data, int index) {
  // Falls back to "class N" when the index is out of range or its label is empty.
  if (index >= 0 && index < 8 && !data.labels[static_cast<size_t>(index)].empty()) {
    return data.labels[static_cast<size_t>(index)];
  }
  return "class " + std::to_string(index);
}

void drawTimeAxis(cairo_t *cr, const Frame &f, double bottom) {
  const double steps[] = {0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
  double step = steps[0];
  for (double s : steps) {
    step = s;
    // Takes the first step that gives at most 25 gridlines. Example: a 120 s window gives 240, 120
    // and 60 lines at 0.5, 1 and 2 s, then 24 lines at 5 s, so 5 s is used.
    if (f.seconds / s <= 25) break;
  }
  // Starts at the first multiple of step at or after t0, with the 1e-9 terms keeping exact
  // multiples at both ends.
  for (double t = std::ceil(f.t0 / step - 1e-9) * step; t <= f.t0 + f.seconds + 1e-9; t += step) {
    double x = f.xAt(t);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_move_to(cr, x, f.y0);
    cairo_line_to(cr, x, f.y1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char label[32];
    // Labels show absolute seconds in the recording, with one decimal only for the 0.5 s step.
    std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", t + 0.0);  // + 0.0: never "-0"
    drawText(cr, x, bottom + 16, label, 11, true);
  }
}

// The second of audio behind an analysis at frame `frame`, inside the window.
double analysisStart(const TimelineData &data, int64_t frame) {
  // The band spans the 25 frames ending with `frame`, from the start of frame - 24 to the start of
  // frame + 1. It is clamped to the window start so bands from trimmed audio begin at the left
  // edge.
  return std::max(windowStart(data), frameTime(data, frame - 24));
}

void drawLevelPanel(cairo_t *cr, const Frame &f, const TimelineData &data) {
  cairo_set_line_width(cr, 1);
  // Gridlines run every 10 dB from -80 to 0, labelled in the left margin outside the panel.
  for (double db = kDbMin; db <= kDbMax + 1e-9; db += 10) {
    double y = f.y1 - (f.y1 - f.y0) * (db - kDbMin) / (kDbMax - kDbMin);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, f.x0, y);
    cairo_line_to(cr, f.x1, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f dBFS", db);
    drawText(cr, 8, y + 4, label, 11);
  }
  // The time axis is drawn before the clip, so its labels below the panel stay visible.
  drawTimeAxis(cr, f, f.y1);

  clipTo(cr, f);
  // Bands behind the curves: the second of audio behind every analysis
  // (green when it gave a class, grey when not, red when it failed), and a
  // bar per loud frame.
  for (const PlotEvent &e : data.events) {
    double x = f.xAt(frameTime(data, e.frame + 1));
    // Bands are drawn only for frames that analysed (level above 0) or failed. A failure shows red
    // even when a class was given.
    if (e.level > 0 || e.failed) {
      double x0 = f.xAt(analysisStart(data, e.frame));
      if (e.failed) {
        cairo_set_source_rgba(cr, 0.85, 0.15, 0.15, 0.15);
      } else if (e.event == EventKind::kClassified) {
        cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.15);
      } else {
        cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.12);
      }
      cairo_rectangle(cr, x0, f.y0, x - x0, f.y1 - f.y0);
      cairo_fill(cr);
    }
    if (e.event == EventKind::kLoud) {
      cairo_set_source_rgba(cr, 0.85, 0.1, 0.1, 0.5);
      // The loud bar is 8 units tall at the top of the panel and one frame wide, but at least 1
      // unit.
      cairo_rectangle(cr, f.xAt(frameTime(data, e.frame)), f.y0,
                      std::max(1.0, f.xAt(f.t0 + data.frameSeconds) - f.x0), 8);
      cairo_fill(cr);
    }
  }

  cairo_set_line_width(cr, 1.5);
  cairo_set_source_rgb(cr, 0.12, 0.35, 0.75);
  drawSeries(cr, f, data, data.rms, 0);
  cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
  drawSeries(cr, f, data, data.noiseFloor, 0);
  const double dash[] = {6, 4};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_source_rgb(cr, 0.95, 0.55, 0.0);
  // Dashed trigger and loud lines, each following the noise floor raised by its RMS margin.
  drawSeries(cr, f, data, data.noiseFloor, data.triggerMargin);
  cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
  drawSeries(cr, f, data, data.noiseFloor, data.loudMargin);
  cairo_set_dash(cr, nullptr, 0, 0);

  // Labels of classified events at the start of their analysed second,
  // staggered so neighbours do not overlap.
  int row = 0;
  double last_x = -1e9;
  for (const PlotEvent &e : data.events) {
    if (e.event != EventKind::kClassified) continue;
    double x = f.xAt(analysisStart(data, e.frame));
    // A label within 120 units of the previous one moves down a row, cycling through three rows; a
    // farther one returns to row 0.
    row = (x - last_x < 120) ? (row + 1) % 3 : 0;
    last_x = x;
    char confidence[32];
    std::snprintf(confidence, sizeof confidence, " %.2f", static_cast<double>(e.confidence));
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x, f.y0 + 10);
    cairo_line_to(cr, x, f.y1);
    cairo_stroke(cr);
    drawText(cr, x + 3, f.y0 + 24 + 16 * row, className(data, e.classIndex) + confidence, 12);
  }
  // Ends clipTo's clip before finishPanel draws the padding and the border.
  cairo_restore(cr);
  finishPanel(cr, f, data, true);
}

// What the network heard: per analysed window, a bar of its top class's
// probability in that class's colour, the class's threshold as a dashed
// line across the window, and the top class with its probability.
void drawScorePanel(cairo_t *cr, const Frame &f, const TimelineData &data) {
  // Maps a probability onto the panel height, clamping it to 0..1.
  auto y_at = [&](double p) { return f.y1 - (f.y1 - f.y0) * std::clamp(p, 0.0, 1.0); };
  cairo_set_line_width(cr, 1);
  for (double p = 0; p <= 1.0 + 1e-9; p += 0.25) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, f.x0, y_at(p));
    cairo_line_to(cr, f.x1, y_at(p));
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char label[16];
    std::snprintf(label, sizeof label, "%.2f", p);
    drawText(cr, 40, y_at(p) + 4, label, 11);
  }
  drawTimeAxis(cr, f, f.y1);
  drawText(cr, (f.x0 + f.x1) / 2, f.y1 + 32, "time (s)", 12, true);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, f.x0, f.y0 - 8, "what the model heard in each analysed second: top class and probability; "
                               "dashed: that class's threshold", 12);
  clipTo(cr, f);
  int row = 0;
  double last_x = -1e9;
  for (const PlotEvent &e : data.events) {
    // Skips frames without scores and frames that neither analysed nor failed.
    if (!e.scoresPresent || (e.level <= 0 && !e.failed)) continue;
    const double x0 = f.xAt(analysisStart(data, e.frame));
    const double x1 = f.xAt(frameTime(data, e.frame + 1));
    // Staggers labels as in the level panel, with a 110-unit spacing and rows 13 apart.
    row = (x0 - last_x < 110) ? (row + 1) % 3 : 0;
    last_x = x0;
    if (e.failed) {
      cairo_set_source_rgb(cr, 0.7, 0.1, 0.1);
      drawText(cr, x0 + 2, f.y0 + 12 + 13 * row, "analysis failed", 10);
      continue;
    }
    const int top = e.topClass;
    // The clamp keeps the lookup inside the colour table; top class 0 uses the grey entry and
    // draws no threshold line.
    const double *c = kClassColours[std::clamp(top, 0, 7)];
    // A non-finite probability is drawn, and printed, as 0.
    const double probability = std::isfinite(e.topProbability) ? e.topProbability : 0.0;
    cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.55);
    cairo_rectangle(cr, x0 + 1, y_at(probability), std::max(1.0, x1 - x0 - 2), f.y1 - y_at(probability));
    cairo_fill(cr);
    if (top >= 1 && top <= 7) {
      const double dash[] = {4, 3};
      cairo_set_dash(cr, dash, 2, 0);
      cairo_set_source_rgb(cr, c[0] * 0.7, c[1] * 0.7, c[2] * 0.7);
      cairo_set_line_width(cr, 2);
      // thresholds is indexed from 0 for class 1.
      const double ty = y_at(data.thresholds[static_cast<size_t>(top - 1)]);
      cairo_move_to(cr, x0, ty);
      cairo_line_to(cr, x1, ty);
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    char value[32];
    std::snprintf(value, sizeof value, " %.2f", probability);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    drawText(cr, x0 + 2, f.y0 + 12 + 13 * row, className(data, top) + value, 10);
  }
  cairo_restore(cr);
  finishPanel(cr, f, data, false);
}

void draw(cairo_t *cr, const TimelineData &data) {
  const double t0 = windowStart(data);
  // At least one frame long, so an empty timeline still gets a window of positive length.
  const double seconds = std::max(paddedEnd(data) - t0, data.frameSeconds);
  std::string title = data.title;
  // When older frames were dropped, the title gives the minutes shown and the minutes in total,
  // both measured without padding.
  if (data.firstFrame > 0) {
    char shown[160];
    std::snprintf(shown, sizeof shown, " - the last %.0f min of %.0f min", (inputEnd(data) - t0) / 60.0,
                  inputEnd(data) / 60.0);
    title += shown;
  }
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft, 30, title, 16);

  drawLevelPanel(cr, Frame{kLeft, kWidth - kRight, kTop, kLevelBottom, t0, seconds}, data);
  drawScorePanel(cr, Frame{kLeft, kWidth - kRight, kScoreTop, kScoreBottom, t0, seconds}, data);

  double ly = kHeight - 52;
  char trigger[96], loud[96];
  // The margins are RMS amounts; rmsToDbfs of a margin alone gives its level above digital
  // silence.
  std::snprintf(trigger, sizeof trigger, "trigger level (floor + %.0f RMS; %.1f dBFS over silence)",
                static_cast<double>(data.triggerMargin), static_cast<double>(zq_events::rmsToDbfs(data.triggerMargin)));
  std::snprintf(loud, sizeof loud, "loud level (floor + %.0f RMS; %.1f dBFS over silence)",
                static_cast<double>(data.loudMargin), static_cast<double>(zq_events::rmsToDbfs(data.loudMargin)));
  drawLegendItem(cr, kLeft, ly, 0.12, 0.35, 0.75, false, "frame level");
  drawLegendItem(cr, kLeft + 130, ly, 0.45, 0.45, 0.45, false, "noise floor");
  drawLegendItem(cr, kLeft + 260, ly, 0.95, 0.55, 0.0, true, trigger);
  drawLegendItem(cr, kLeft + 640, ly, 0.85, 0.1, 0.1, true, loud);
  cairo_set_source_rgba(cr, 0.85, 0.1, 0.1, 0.5);
  cairo_rectangle(cr, kLeft + 1000, ly - 10, 24, 8);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 1030, ly, "loud frame", 12);
  // The padding key appears only when the picture has padding.
  if (data.paddedFrames > 0) {
    cairo_set_source_rgba(cr, 0.55, 0.55, 0.55, 0.35);
    cairo_rectangle(cr, kLeft + 1110, ly - 12, 24, 12);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    drawText(cr, kLeft + 1140, ly, "quiet frames after the end", 12);
  }
  ly += 22;
  cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.3);
  cairo_rectangle(cr, kLeft, ly - 12, 24, 12);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 30, ly, "analysed: class", 12);
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.25);
  cairo_rectangle(cr, kLeft + 150, ly - 12, 24, 12);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 180, ly, "analysed: no class", 12);
  // Each class's colour and threshold.
  double x = kLeft + 330;
  for (int i = 1; i <= 7; ++i) {
    const double *c = kClassColours[i];
    cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.55);
    cairo_rectangle(cr, x, ly - 12, 14, 12);
    cairo_fill(cr);
    char value[32];
    // %.4g: a threshold such as 0.998 must not read as "> 1.00".
    std::snprintf(value, sizeof value, " > %.4g", static_cast<double>(data.thresholds[static_cast<size_t>(i - 1)]));
    const std::string text = printableText(className(data, i)) + value;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    drawText(cr, x + 18, ly, text, 11);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    // Each key advances by its measured text width plus room for the swatch, so the keys pack left
    // to right.
    x += 30 + ext.x_advance;
  }
}

}  // namespace

// The extension check ignores case.
bool isSupportedPlotPath(const std::string &path) {
  std::string ext = lowerExtension(path);
  return ext == ".png" || ext == ".svg";
}

std::string plotPathsFor(const std::string &plot_path, const std::vector<std::string> &inputs,
                         std::vector<std::string> *p_paths) {
  std::vector<std::string> paths;
  // With one input, plot_path is the picture itself.
  if (inputs.size() == 1) {
    if (!isSupportedPlotPath(plot_path)) return "--plot: the file must end in .png or .svg: '" + plot_path + "'";
    paths.push_back(plot_path);
  } else {
    const size_t placeholder = plot_path.find("{name}");
    struct stat info;
    // A folder is a path without {name} that ends in '/' or names an existing directory. A failing
    // stat counts as not a folder.
    const bool folder = placeholder == std::string::npos &&
                        (plot_path.back() == '/' || (stat(plot_path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)));
    if (placeholder == std::string::npos && !folder) {
      return "--plot: with several inputs give a folder (one picture per input) or a pattern with {name}, "
             "e.g. 'plots/{name}.png'; '" + plot_path + "' is neither";
    }
    if (placeholder != std::string::npos && !isSupportedPlotPath(plot_path)) {
      return "--plot: the pattern must end in .png or .svg: '" + plot_path + "'";
    }
    for (const std::string &input : inputs) {
      // The stem is the file name without its folder and last extension, and "-" becomes "stdin".
      // Examples: "rec/a.b.wav" gives "a.b"; ".hidden" keeps its leading dot.
      std::string stem = input == "-" ? "stdin" : input.substr(input.find_last_of("/\\") + 1);
      const size_t dot = stem.find_last_of('.');
      if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
      std::string path = plot_path;
      if (folder) {
        // In folder mode every picture is a PNG.
        path += (path.back() == '/' ? "" : "/") + stem + ".png";
      } else {
        // Replaces every {name}. Searching resumes after the inserted stem, so a stem that itself
        // contains "{name}" is not expanded again.
        for (size_t at = path.find("{name}"); at != std::string::npos; at = path.find("{name}", at + stem.size())) {
          path.replace(at, 6, stem);
        }
      }
      // Two inputs with the same stem would collide; the error names the earlier input that
      // claimed the path.
      for (size_t k = 0; k < paths.size(); ++k) {
        if (paths[k] == path) {
          return "--plot: inputs '" + inputs[k] + "' and '" + input + "' would both be drawn to " + path;
        }
      }
      paths.push_back(path);
    }
  }
  *p_paths = paths;
  // An empty string means success; on any error *p_paths is left untouched.
  return std::string();
}

void TimelineData::addFrame(float frame_rms, float floor) {
  rms.push_back(frame_rms);
  noiseFloor.push_back(floor);
  while (rms.size() > maxFrames) {
    rms.pop_front();
    noiseFloor.pop_front();
    // Keeps index i of rms meaning frame firstFrame + i; events before the new firstFrame are then
    // discarded.
    ++firstFrame;
  }
  while (!events.empty() && events.front().frame < firstFrame) events.pop_front();
}

void TimelineData::addEvent(const FrameRecord &record) {
  PlotEvent e;
  e.frame = record.frameIndex;
  e.event = record.event;
  // Clamps into the int8 fields (class 0..7, level 0..3), so the drawing code can index its tables
  // directly.
  e.classIndex = static_cast<int8_t>(std::clamp(record.classIndex, 0, 7));
  e.level = static_cast<int8_t>(std::clamp(record.level, 0, 3));
  // A failure reported in either the record or the probe's scores marks the event failed.
  e.failed = record.failed || record.scores.failed;
  e.scoresPresent = record.scores.present;
  e.topClass = static_cast<int8_t>(std::clamp(record.scores.topClass, 0, 7));
  e.confidence = record.confidence;
  e.topProbability = record.scores.topProbability;
  events.push_back(e);
}

namespace {

std::string folderOf(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  // Without a slash the folder is the current one; "/x" gives "/".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The file a picture at path replaces: path itself, or the target of the
// symbolic link at path. Returns "" or the reason.
std::string plotTarget(const std::string &path, std::string *p_target) {
  struct stat link;
  // When path is not a link, or lstat fails (for example because no file exists yet), path is used
  // as it stands.
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
    *p_target = path;
    return std::string();
  }
  char resolved[PATH_MAX];
  // realpath resolves the whole chain of links and fails when the final target does not exist.
  if (realpath(path.c_str(), resolved) == nullptr) {
    return path + " is a symbolic link whose target cannot be used: " + std::strerror(errno);
  }
  *p_target = resolved;
  return std::string();
}

// Cairo's stream output into a FILE.
cairo_status_t writeToFile(void *p_closure, const unsigned char *p_data, unsigned int length) {
  // Any short write reports CAIRO_STATUS_WRITE_ERROR, which makes cairo fail the surface.
  return std::fwrite(p_data, 1, length, static_cast<std::FILE *>(p_closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                       : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

std::string checkPlotPath(const std::string &path, const std::vector<std::string> &inputs) {
  std::string target;
  const std::string problem = plotTarget(path, &target);
  if (!problem.empty()) return problem;
  struct stat info;
  // An existing target must be a regular file and none of the inputs. Inputs are matched by device
  // and inode, so other names for the same file are caught.
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return path + " is a folder";
    // Replacing a FIFO or device would write where no picture belongs.
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
    for (const std::string &input : inputs) {
      struct stat input_info;
      if (input != "-" && stat(input.c_str(), &input_info) == 0 && input_info.st_dev == info.st_dev &&
          input_info.st_ino == info.st_ino) {
        return path + " is the input " + input + "; the picture would overwrite it";
      }
    }
  } else if (errno != ENOENT) {
    return std::string("cannot write ") + path + ": " + std::strerror(errno);
  }
  // The resolved target's folder must exist, be a folder and be writable, because
  // writeTimelinePlot creates its temporary file there.
  const std::string folder = folderOf(target);
  struct stat folder_info;
  if (stat(folder.c_str(), &folder_info) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  if (!S_ISDIR(folder_info.st_mode)) return "cannot write " + path + ": " + folder + " is not a folder";
  if (access(folder.c_str(), W_OK) != 0) return "cannot write " + path + ": " + std::strerror(errno);
  return std::string();
}

void writeTimelinePlot(const TimelineData &data, const std::string &path) {
  const std::string ext = lowerExtension(path);
  // Rejects any other extension on its own, whatever checks ran before.
  if (ext != ".png" && ext != ".svg") throw std::runtime_error("plot file must end in .png or .svg: " + path);
  std::string target;
  const std::string problem = plotTarget(path, &target);
  if (!problem.empty()) throw std::runtime_error(problem);

  // A new file beside the target, renamed over it once complete.
  std::string temporary = folderOf(target) + "/.zq-detect-plot-XXXXXX";
  // mkstemp fills in the XXXXXX in place and creates the file with owner-only permissions.
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0) throw std::runtime_error("cannot write plot " + path + ": " + std::strerror(errno));
  struct stat existing;
  mode_t mode = 0;
  // An existing file's permission bits carry over; a new file gets 0666 minus the umask, as an
  // ordinary create would.
  if (stat(target.c_str(), &existing) == 0) {
    mode = existing.st_mode & 07777;
  } else {
    // The umask can be read only by setting it, so it is restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) {
    // Only the picture's permissions suffer: mkstemp's owner-only ones stay.
  }
  std::FILE *p_file = fdopen(fd, "wb");
  if (p_file == nullptr) {
    const int open_errno = errno;
    close(fd);
    unlink(temporary.c_str());
    throw std::runtime_error("cannot write plot " + path + ": " + std::strerror(open_errno));
  }
  // Closes the file if it is still open, removes the temporary file and throws, so it never
  // returns.
  auto fail = [&](const std::string &reason) {
    if (p_file != nullptr) std::fclose(p_file);
    unlink(temporary.c_str());
    throw std::runtime_error("cannot write plot " + path + ": " + reason);
  };

  // PNG renders into memory and is encoded afterwards; SVG streams through writeToFile as it
  // draws.
  cairo_surface_t *surface = ext == ".png" ? cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth),
                                                                         static_cast<int>(kHeight))
                                           : cairo_svg_surface_create_for_stream(writeToFile, p_file, kWidth, kHeight);
  cairo_status_t status = cairo_surface_status(surface);
  if (status == CAIRO_STATUS_SUCCESS) {
    cairo_t *cr = cairo_create(surface);
    draw(cr, data);
    // Errors stick to the context, so one check after draw covers every drawing call.
    status = cairo_status(cr);
    cairo_destroy(cr);
  }
  if (status == CAIRO_STATUS_SUCCESS && ext == ".png") {
    status = cairo_surface_write_to_png_stream(surface, writeToFile, p_file);
  }
  // Finishing flushes the SVG stream; its status counts only if no earlier error occurred.
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) fail(cairo_status_to_string(status));
  // Cleared so that an fflush or ferror failure that leaves errno unset falls back to fclose's
  // errno.
  errno = 0;
  const bool written = std::fflush(p_file) == 0 && !std::ferror(p_file);
  const int write_errno = errno;
  const bool closed = std::fclose(p_file) == 0;
  // Set to null so fail does not close the file a second time.
  p_file = nullptr;
  if (!written || !closed) fail(std::strerror(write_errno != 0 ? write_errno : errno));
  // rename replaces the target in one step, so readers see either the old picture or the complete
  // new one; on failure, fail removes the temporary file.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) fail(std::strerror(errno));
}

}  // namespace zq_detect
