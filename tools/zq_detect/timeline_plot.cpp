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
#include <sys/stat.h>

#include "zq_event_levels.h"

namespace zq_detect {

namespace {

constexpr double kWidth = 1400;
constexpr double kHeight = 760;
constexpr double kLeft = 80, kRight = 20, kTop = 50;
constexpr double kLevelBottom = 400;                 // level panel: kTop .. kLevelBottom
constexpr double kScoreTop = 450, kScoreBottom = 640;  // probability panel
constexpr double kDbMin = -80.0, kDbMax = 0.0;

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

struct Frame {
  double x0, x1, y0, y1;
  double seconds;
  double xAt(double t) const { return x0 + (x1 - x0) * (seconds > 0 ? t / seconds : 0); }
  double yAt(double rms) const {
    double db = std::clamp(static_cast<double>(zq_events::rmsToDbfs(static_cast<float>(rms))), kDbMin, kDbMax);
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

std::string className(const TimelineData &data, int index) {
  if (index >= 0 && index < 8 && !data.labels[static_cast<size_t>(index)].empty()) {
    return data.labels[static_cast<size_t>(index)];
  }
  return "class " + std::to_string(index);
}

void drawTimeAxis(cairo_t *cr, const Frame &f, double seconds, double bottom) {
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
    drawText(cr, x, bottom + 16, label, 11, true);
  }
}

void drawLevelPanel(cairo_t *cr, const Frame &f, const TimelineData &data, double seconds) {
  cairo_set_line_width(cr, 1);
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
  drawTimeAxis(cr, f, seconds, f.y1);
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
  cairo_stroke(cr);

  // Bands behind the curves: the second of audio behind every analysis
  // (green when it gave a class, grey when not), and a bar per loud frame.
  for (const FrameRecord &e : data.events) {
    double x = f.xAt(e.timeSeconds + data.frameSeconds);
    if (e.level > 0) {
      double x0 = f.xAt(std::max(0.0, e.timeSeconds - 24 * data.frameSeconds));
      if (e.event == EventKind::kClassified) {
        cairo_set_source_rgba(cr, 0.2, 0.6, 0.2, 0.15);
      } else {
        cairo_set_source_rgba(cr, 0.5, 0.5, 0.5, 0.12);
      }
      cairo_rectangle(cr, x0, f.y0, x - x0, f.y1 - f.y0);
      cairo_fill(cr);
    }
    if (e.event == EventKind::kLoud) {
      cairo_set_source_rgba(cr, 0.85, 0.1, 0.1, 0.5);
      cairo_rectangle(cr, f.xAt(e.timeSeconds), f.y0, std::max(1.0, f.xAt(data.frameSeconds) - f.x0), 8);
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

  // Labels of classified events at the start of their analysed second,
  // staggered so neighbours do not overlap.
  int row = 0;
  double last_x = -1e9;
  for (const FrameRecord &e : data.events) {
    if (e.event != EventKind::kClassified) continue;
    double x = f.xAt(std::max(0.0, e.timeSeconds - 24 * data.frameSeconds));
    row = (x - last_x < 120) ? (row + 1) % 3 : 0;
    last_x = x;
    char text[96];
    std::snprintf(text, sizeof text, "%s %.2f", className(data, e.classIndex).c_str(), static_cast<double>(e.confidence));
    cairo_set_source_rgb(cr, 0.1, 0.45, 0.1);
    cairo_set_line_width(cr, 1.5);
    cairo_move_to(cr, x, f.y0 + 10);
    cairo_line_to(cr, x, f.y1);
    cairo_stroke(cr);
    drawText(cr, x + 3, f.y0 + 24 + 16 * row, text, 12);
  }
}

// What the network heard: per analysed window, a bar of its top class's
// probability in that class's colour, the class's threshold as a dashed
// line across the window, and the top class with its probability.
void drawScorePanel(cairo_t *cr, const Frame &f, const TimelineData &data, double seconds) {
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
  drawTimeAxis(cr, f, seconds, f.y1);
  drawText(cr, (f.x0 + f.x1) / 2, f.y1 + 32, "time (s)", 12, true);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, f.x0, f.y0 - 8, "what the model heard in each analysed second: top class and probability; "
                               "dashed: that class's threshold", 12);
  int row = 0;
  double last_x = -1e9;
  for (const FrameRecord &e : data.events) {
    if (e.level <= 0 || !e.scores.present) continue;
    const int top = e.scores.topClass;
    const double x0 = f.xAt(std::max(0.0, e.timeSeconds - 24 * data.frameSeconds));
    const double x1 = f.xAt(e.timeSeconds + data.frameSeconds);
    const double *c = kClassColours[std::clamp(top, 0, 7)];
    cairo_set_source_rgba(cr, c[0], c[1], c[2], 0.55);
    cairo_rectangle(cr, x0 + 1, y_at(e.scores.topProbability), std::max(1.0, x1 - x0 - 2),
                    f.y1 - y_at(e.scores.topProbability));
    cairo_fill(cr);
    if (top >= 1 && top <= 7) {
      const double dash[] = {4, 3};
      cairo_set_dash(cr, dash, 2, 0);
      cairo_set_source_rgb(cr, c[0] * 0.7, c[1] * 0.7, c[2] * 0.7);
      cairo_set_line_width(cr, 2);
      const double ty = y_at(data.thresholds[static_cast<size_t>(top - 1)]);
      cairo_move_to(cr, x0, ty);
      cairo_line_to(cr, x1, ty);
      cairo_stroke(cr);
      cairo_set_dash(cr, nullptr, 0, 0);
    }
    row = (x0 - last_x < 110) ? (row + 1) % 3 : 0;
    last_x = x0;
    char text[96];
    std::snprintf(text, sizeof text, "%s %.2f", className(data, top).c_str(),
                  static_cast<double>(e.scores.topProbability));
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    drawText(cr, x0 + 2, f.y0 + 12 + 13 * row, text, 10);
  }
  cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0);
  cairo_stroke(cr);
}

void draw(cairo_t *cr, const TimelineData &data) {
  const double seconds = static_cast<double>(data.rms.size()) * data.frameSeconds;
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  drawText(cr, kLeft, 30, data.title, 16);

  drawLevelPanel(cr, Frame{kLeft, kWidth - kRight, kTop, kLevelBottom, seconds}, data, seconds);
  drawScorePanel(cr, Frame{kLeft, kWidth - kRight, kScoreTop, kScoreBottom, seconds}, data, seconds);

  double ly = kHeight - 52;
  char trigger[96], loud[96];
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
    char text[96];
    // %.4g: a threshold such as 0.998 must not read as "> 1.00".
    std::snprintf(text, sizeof text, "%s > %.4g", className(data, i).c_str(),
                  static_cast<double>(data.thresholds[static_cast<size_t>(i - 1)]));
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    drawText(cr, x + 18, ly, text, 11);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text, &ext);
    x += 30 + ext.x_advance;
  }
}

}  // namespace

bool isSupportedPlotPath(const std::string &path) {
  std::string ext = lowerExtension(path);
  return ext == ".png" || ext == ".svg";
}

std::string plotPathsFor(const std::string &plot_path, const std::vector<std::string> &inputs,
                         std::vector<std::string> *p_paths) {
  std::vector<std::string> paths;
  if (inputs.size() == 1) {
    if (!isSupportedPlotPath(plot_path)) return "--plot: the file must end in .png or .svg: '" + plot_path + "'";
    paths.push_back(plot_path);
  } else {
    const size_t placeholder = plot_path.find("{name}");
    struct stat info;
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
      std::string stem = input == "-" ? "stdin" : input.substr(input.find_last_of("/\\") + 1);
      const size_t dot = stem.find_last_of('.');
      if (dot != std::string::npos && dot > 0) stem = stem.substr(0, dot);
      std::string path = plot_path;
      if (folder) {
        path += (path.back() == '/' ? "" : "/") + stem + ".png";
      } else {
        for (size_t at = path.find("{name}"); at != std::string::npos; at = path.find("{name}", at + stem.size())) {
          path.replace(at, 6, stem);
        }
      }
      for (size_t k = 0; k < paths.size(); ++k) {
        if (paths[k] == path) {
          return "--plot: inputs '" + inputs[k] + "' and '" + input + "' would both be drawn to " + path;
        }
      }
      paths.push_back(path);
    }
  }
  *p_paths = paths;
  return std::string();
}

std::string checkWritable(const std::string &path) {
  struct stat info;
  const bool existed = stat(path.c_str(), &info) == 0;
  if (existed && S_ISDIR(info.st_mode)) return path + " is a folder";
  // Opening a FIFO or device would block or write where no picture belongs.
  if (existed && !S_ISREG(info.st_mode)) return path + " is not a regular file";
  std::FILE *p_file = std::fopen(path.c_str(), "ab");
  if (p_file == nullptr) return std::string("cannot write ") + path + ": " + std::strerror(errno);
  std::fclose(p_file);
  if (!existed) std::remove(path.c_str());
  return std::string();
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
