// zq-watch's log: every line it writes to standard error goes through here,
// in one format, "zq-watch: [CAMERA: ][note: |warning: |error: ]TEXT".
// Camera names and texts often come from outside (a YAML value, a URL, a
// GStreamer or broker message), so both are shown through printableText:
// a newline, carriage return or escape sequence in them cannot start a line
// of its own or rewrite one on a terminal. Each line is written whole with
// one write, so camera threads, the record writer and the web server may log
// at once without their lines mixing.
#ifndef ZQ_TOOLS_ZQ_WATCH_WATCH_LOG_H_
#define ZQ_TOOLS_ZQ_WATCH_WATCH_LOG_H_

#include <string>

namespace zq_watch {

enum class LogKind { kInfo, kNote, kWarning, kError };

// The line a log call writes, its newline included. An empty camera leaves
// the "CAMERA: " part out.
std::string formatLogLine(LogKind kind, const std::string &camera, const std::string &text);

// Writes formatLogLine(kind, camera, text) to standard error. Safe from any thread;
// a failed write is not reported (there is nowhere left to report it).
void writeLog(LogKind kind, const std::string &camera, const std::string &text);

// Facts: started, reloaded, a camera's status, the broker connected.
inline void logInfo(const std::string &text) { writeLog(LogKind::kInfo, "", text); }
inline void logInfo(const std::string &camera, const std::string &text) { writeLog(LogKind::kInfo, camera, text); }
// What an operator may want to know of a setting that works as given.
inline void logNote(const std::string &camera, const std::string &text) { writeLog(LogKind::kNote, camera, text); }
// Something that works, though not as the operator likely meant.
inline void logWarning(const std::string &text) { writeLog(LogKind::kWarning, "", text); }
inline void logWarning(const std::string &camera, const std::string &text) {
  writeLog(LogKind::kWarning, camera, text);
}
// Something that failed: a refused file, a record or clip lost.
inline void logError(const std::string &text) { writeLog(LogKind::kError, "", text); }
inline void logError(const std::string &camera, const std::string &text) { writeLog(LogKind::kError, camera, text); }

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_WATCH_LOG_H_
