// Fixtures shared by the incident history's tests: a temporary folder and
// incident records as the analysis reports them.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_TESTS_HISTORY_TEST_SUPPORT_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_TESTS_HISTORY_TEST_SUPPORT_H_

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "zq_events.h"

namespace zq_watch {

// A fresh folder under TMPDIR, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zq-history-XXXXXX").string();
    m_path = mkdtemp(&pattern[0]) ? pattern : "";
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
  }
  const std::string &path() const { return m_path; }
  std::string operator/(const std::string &name) const { return (std::filesystem::path(m_path) / name).string(); }

 private:
  std::string m_path;
};

// An incident of frames [start_frame, end_frame) at 16 kHz with 40 ms frames.
inline zqEventsIncident makeIncident(int64_t id, int32_t state, const char *label, int64_t start_frame,
                                     int64_t end_frame) {
  zqEventsIncident incident;
  std::memset(&incident, 0, sizeof incident);
  incident.id = id;
  incident.state = state;
  incident.kind = label[0] ? ZQ_EVENTS_KIND_CLASSIFIED : ZQ_EVENTS_KIND_LOUD;
  incident.classIndex = label[0] ? 1 : 0;
  std::strncpy(incident.label, label, sizeof incident.label - 1);
  incident.startFrame = start_frame;
  incident.endFrame = end_frame;
  incident.start = start_frame * 0.04;
  incident.end = end_frame * 0.04;
  incident.duration = incident.end - incident.start;
  incident.peakConfidence = label[0] ? 0.98f : 0.0f;
  incident.peakDbfs = -12.5f;
  return incident;
}

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_TESTS_HISTORY_TEST_SUPPORT_H_
