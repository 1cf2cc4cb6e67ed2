// zq-watch's log lines: the format the live tests and the README read, a
// camera name or text from outside that cannot forge a line of its own, and
// lines written whole while several threads log at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "watch_log.h"

namespace zq_watch {
namespace {

struct LogCase {
  const char *what;
  LogKind kind;
  std::string camera;
  std::string text;
  std::string line;
};

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD

TEST(WatchLog, LinesKeepTheirFormatAndNeverBreak) {
  const std::string long_text(100000, 'a');
  const std::vector<LogCase> cases = {
      {"plain", LogKind::kInfo, "", "watching 2 cameras", "zq-watch: watching 2 cameras\n"},
      {"camera status", LogKind::kInfo, "gate", "online", "zq-watch: gate: online\n"},
      {"note", LogKind::kNote, "gate", "rtsp_transport udp", "zq-watch: gate: note: rtsp_transport udp\n"},
      {"warning", LogKind::kWarning, "", "settings changed", "zq-watch: warning: settings changed\n"},
      {"camera error", LogKind::kError, "yard", "clip not written", "zq-watch: yard: error: clip not written\n"},
      {"newline in a text", LogKind::kInfo, "gate", "offline (x\nzq-watch: gate: online)",
       "zq-watch: gate: offline (x\\nzq-watch: gate: online)\n"},
      {"newline in a camera name", LogKind::kWarning, "a\nzq-watch: b", "late",
       "zq-watch: a\\nzq-watch: b: warning: late\n"},
      {"carriage return", LogKind::kError, "", "bad url\rzq-watch: all well",
       "zq-watch: error: bad url\\rzq-watch: all well\n"},
      {"terminal escape", LogKind::kInfo, "\x1b[2Kcam", "\x1b[1A\x1b[2Kgone",
       "zq-watch: \\x1B[2Kcam: \\x1B[1A\\x1B[2Kgone\n"},
      {"tab and DEL", LogKind::kInfo, "", "a\tb\x7f", "zq-watch: a\\tb\\x7F\n"},
      {"invalid UTF-8", LogKind::kError, "caf\xE9", "stream \xFF\xFE ended",
       "zq-watch: caf" + kReplacement + ": error: stream " + kReplacement + kReplacement + " ended\n"},
      {"a cut-off sequence at the end", LogKind::kInfo, "", "label \xE2\x82",
       "zq-watch: label " + kReplacement + kReplacement + "\n"},
      {"valid UTF-8 kept", LogKind::kInfo, "K\xC3\xBC" "che", "\xE2\x82\xAC 5",
       "zq-watch: K\xC3\xBC" "che: \xE2\x82\xAC 5\n"},
      {"backslashes kept as they are", LogKind::kInfo, "", "C:\\x0a\\n", "zq-watch: C:\\x0a\\n\n"},
      {"long text whole", LogKind::kInfo, "cam", long_text, "zq-watch: cam: " + long_text + "\n"},
  };
  for (const LogCase &c : cases) {
    const std::string line = formatLogLine(c.kind, c.camera, c.text);
    EXPECT_EQ(line, c.line) << c.what;
    // Whatever came in, exactly one line comes out, with no control character.
    ASSERT_FALSE(line.empty()) << c.what;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what;
    for (char ch : line.substr(0, line.size() - 1)) {
      const unsigned char u = static_cast<unsigned char>(ch);
      EXPECT_TRUE(u >= 0x20 && u != 0x7F) << c.what << ": byte " << static_cast<int>(u);
    }
  }
}

// Standard error sent to a temporary file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr() : m_file(std::tmpfile()), m_saved(dup(STDERR_FILENO)) {
    std::fflush(stderr);
    if (m_file != nullptr && m_saved >= 0) dup2(fileno(m_file), STDERR_FILENO);
  }
  ~CapturedStderr() {
    restore();
    if (m_file != nullptr) std::fclose(m_file);
  }
  bool ok() const { return m_file != nullptr && m_saved >= 0; }

  // Puts standard error back and returns what was written to it.
  std::string take() {
    restore();
    std::string text;
    if (m_file == nullptr) return text;
    std::rewind(m_file);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) text.append(buffer, n);
    return text;
  }

 private:
  void restore() {
    if (m_saved < 0) return;
    std::fflush(stderr);
    dup2(m_saved, STDERR_FILENO);
    close(m_saved);
    m_saved = -1;
  }

  std::FILE *m_file;
  int m_saved;
};

TEST(WatchLog, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 6;
  constexpr int kEach = 200;
  // Longer than the 4096 bytes a pipe (often standard error under a
  // supervisor) takes in one piece.
  const std::string body(6000, 'x');
  CapturedStderr captured;
  ASSERT_TRUE(captured.ok());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &body] {
      const std::string camera = "cam" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        if (i % 2 == 0) logInfo(camera, body);
        else logWarning(camera, body);
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  const std::string text = captured.take();

  std::map<std::string, int> seen;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "the last line is not ended";
    ++seen[text.substr(start, end - start + 1)];
    start = end + 1;
  }
  std::map<std::string, int> expected;
  for (int t = 0; t < kThreads; ++t) {
    const std::string camera = "cam" + std::to_string(t);
    expected[formatLogLine(LogKind::kInfo, camera, body)] = kEach / 2;
    expected[formatLogLine(LogKind::kWarning, camera, body)] = kEach / 2;
  }
  EXPECT_TRUE(seen == expected) << "lines were split or mixed: " << seen.size() << " distinct lines";
}

}  // namespace
}  // namespace zq_watch
