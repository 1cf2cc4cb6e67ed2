#include "watch_log.h"

#include <cstdio>

#include "output_text.h"

namespace zq_watch {

namespace {

const char *kindPrefix(LogKind kind) {
  switch (kind) {
    case LogKind::kNote: return "note: ";
    case LogKind::kWarning: return "warning: ";
    case LogKind::kError: return "error: ";
    case LogKind::kInfo: break;
  }
  return "";
}

}  // namespace

std::string formatLogLine(LogKind kind, const std::string &camera, const std::string &text) {
  std::string line = "zq-watch: ";
  if (!camera.empty()) line += zq_detect::printableText(camera) + ": ";
  line += kindPrefix(kind);
  line += zq_detect::printableText(text);
  line += '\n';
  return line;
}

void writeLog(LogKind kind, const std::string &camera, const std::string &text) {
  const std::string line = formatLogLine(kind, camera, text);
  // One fwrite holds the stream's lock for the whole line, so lines from
  // different threads never mix; standard error is unbuffered, and the flush
  // only matters should a host have buffered it.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zq_watch
