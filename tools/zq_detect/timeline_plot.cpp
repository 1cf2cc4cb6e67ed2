#include "timeline_plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace zq_detect {

namespace {

constexpr double kWidth = 1400;
constexpr double kHeight = 560;
constexpr double kLeft = 70, kRight = 20, kTop = 50, kBottom = 120;
constexpr double kDbMin = -80.0, kDbMax = 0.0;

std::string lowerExtension(const std::string &path) {
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos) return "";
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

double toDb(double value) { return 20.0 * std::log10(std::max(value, 1.0) / 32768.0); }

struct Frame {
  double x0, x1, y0, y1;
  double seconds;
  double xAt(double t) const { return x0 + (x1 - x0) * (seconds > 0 ? t / seconds : 0); }
  double yAt(double value) const {
    double db = std::clamp(toDb(value), kDbMin, kDbMax);
    return y1 - (y1 - y0) * (db - kDbMin) / (kDbMax - kDbMin);
  }
};

void drawSeries(cairo_t *cr, const Frame &f, const std::vector<float> &values, double frame_seconds, double offset) {
  if (values.empty()) return;
  for (size_t i = 0; i < values.size(); ++i) {
    double x = f.xAt((static_cast<double>(i) + 0.5) * frame_seconds);
    double y = f.yAt(static_cast<double>(values[i]) + offset);
    if (i == 0) cairo_move_to(cr, x, y); else cairo_line_to(cr, x, y);
  }
  cairo_stroke(cr);
}

void drawText(cairo_t *cr, double x, double y, const std::string &text, double size, bool centred = false) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t ext;
  cairo_text_extents(cr, text.c_str(), &ext);
  cairo_move_to(cr, centred ? x - ext.width / 2 - ext.x_bearing : x, y);
  cairo_show_text(cr, text.c_str());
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
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, x + 30, y, text, 12);
}

void draw(cairo_t *cr, const TimelineData &data) {
  const double seconds = static_cast<double>(data.rms.size()) * data.frameSeconds;
  Frame f{kLeft, kWidth - kRight, kTop, kHeight - kBottom, seconds};
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft, 30, data.title, 16);

  // Grid: dB lines every 10 dB, time ticks at a readable step.
  cairo_set_line_width(cr, 1);
  for (double db = kDbMin; db <= kDbMax + 1e-9; db += 10) {
    double y = f.y1 - (f.y1 - f.y0) * (db - kDbMin) / (kDbMax - kDbMin);
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_move_to(cr, f.x0, y);
    cairo_line_to(cr, f.x1, y);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char label[32];
    std::snprintf(label, sizeof label, "%.0f dB", db);
    drawText(cr, 12, y + 4, label, 11);
  }
  const double steps[] = {0.5, 1, 2, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
  double step = steps[0];
  for (double s : steps) {
    step = s;
    if (seconds / s <= 25) break;
  }
  for (double t = 0; t <= seconds + 1e-9; t += step) {
    double x = f.xAt(t);
    cairo_set_source_rgb(cr, 0.93, 0.93, 0.93);
    cairo_move_to(cr, x, f.y0);
    cairo_line_to(cr, x, f.y1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    char label[32];
    std::snprintf(label, sizeof label, step < 1 ? "%.1f" : "%.0f", t);
    drawText(cr, x, f.y1 + 16, label, 11, true);
  }
  drawText(cr, (f.x0 + f.x1) / 2, f.y1 + 32, "time (s)", 12, true);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
  cairo_stroke(cr);

  // Bands behind the curves: the second of audio behind every analysis
  // (green when it gave a class, grey when not), and a bar per loud frame.
  for (const FrameRecord &e : data.events) {
    double x = f.xAt(e.timeSeconds);
    if (e.level > 0) {
      double x0 = f.xAt(std::max(0.0, e.timeSeconds - 24 * data.frameSeconds));
      if (e.event == EventKind::kClassified) {
        cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.15);
      } else {
        cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.12);
      }
      cairo_rectangle(cr, x0, f.y0, x - x0 + 1, f.y1 - f.y0);
      cairo_fill(cr);
    }
    if (e.event == EventKind::kLoud) {
      cairo_set_source_rgba(cr, 0.85, 0.1, 0.1, 0.5);
      cairo_rectangle(cr, x, f.y0, std::max(1.0, f.xAt(data.frameSeconds) - f.x0), 8);
      cairo_fill(cr);
    }
  }

  cairo_set_line_width(cr, 1.5);
  cairo_set_source_rgb(cr, 0.12, 0.35, 0.75);
  drawSeries(cr, f, data.rms, data.frameSeconds, 0);
  cairo_set_source_rgb(cr, 0.45, 0.45, 0.45);
  drawSeries(cr, f, data.noiseFloor, data.frameSeconds, 0);
  const double dash[] = {6, 4};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_source_rgb(cr, 0.95, 0.55, 0.0);
  drawSeries(cr, f, data.noiseFloor, data.frameSeconds, data.triggerMargin);
  cairo_set_source_rgb(cr, 0.85, 0.1, 0.1);
  drawSeries(cr, f, data.noiseFloor, data.frameSeconds, data.loudMargin);
  cairo_set_dash(cr, nullptr, 0, 0);

  // Labels of classified events, staggered so neighbours do not overlap.
  int row = 0;
  double last_x = -1e9;
  for (const FrameRecord &e : data.events) {
    if (e.event != EventKind::kClassified) continue;
    double x = f.xAt(e.timeSeconds);
    row = (x - last_x < 120) ? (row + 1) % 3 : 0;
    last_x = x;
    std::string name = e.label.empty() ? "class " + std::to_string(e.classIndex) : e.label;
    char text[96];
    std::snprintf(text, sizeof text, "%s %.2f", name.c_str(), static_cast<double>(e.confidence));
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x, f.y0 + 10);
    cairo_line_to(cr, x, f.y1);
    cairo_stroke(cr);
    drawText(cr, x + 3, f.y0 + 24 + 16 * row, text, 12);
  }

  double ly = kHeight - 40;
  drawLegendItem(cr, kLeft, ly, 0.12, 0.35, 0.75, false, "frame RMS");
  drawLegendItem(cr, kLeft + 150, ly, 0.45, 0.45, 0.45, false, "noise floor");
  drawLegendItem(cr, kLeft + 300, ly, 0.95, 0.55, 0.0, true, "trigger level (floor + 750)");
  drawLegendItem(cr, kLeft + 530, ly, 0.85, 0.1, 0.1, true, "loud level (floor + 7500)");
  cairo_set_source_rgba(cr, 0.85, 0.1, 0.1, 0.5);
  cairo_rectangle(cr, kLeft + 750, ly - 10, 24, 8);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 780, ly, "loud frame", 12);
  cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.3);
  cairo_rectangle(cr, kLeft + 880, ly - 12, 24, 12);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 910, ly, "analysed: class", 12);
  cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.25);
  cairo_rectangle(cr, kLeft + 1040, ly - 12, 24, 12);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft + 1070, ly, "analysed: no class", 12);
}

}  // namespace

bool isSupportedPlotPath(const std::string &path) {
  std::string ext = lowerExtension(path);
  return ext == ".png" || ext == ".svg";
}

void writeTimelinePlot(const TimelineData &data, const std::string &path) {
  std::string ext = lowerExtension(path);
  cairo_surface_t *surface = nullptr;
  if (ext == ".png") {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(kWidth), static_cast<int>(kHeight));
  } else if (ext == ".svg") {
    surface = cairo_svg_surface_create(path.c_str(), kWidth, kHeight);
  } else {
    throw std::runtime_error("plot file must end in .png or .svg: " + path);
  }
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> owned(surface, cairo_surface_destroy);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot create plot " + path + ": " + cairo_status_to_string(cairo_surface_status(surface)));
  }
  cairo_t *cr = cairo_create(surface);
  draw(cr, data);
  cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status == CAIRO_STATUS_SUCCESS && ext == ".png") status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_finish(surface);
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write plot " + path + ": " + cairo_status_to_string(status));
  }
}

}  // namespace zq_detect
