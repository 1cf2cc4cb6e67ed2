// The set of cameras that zq-watch runs, kept in this one place: started from the
// configuration, changed by a reload (cameras added start, removed ones end
// their incidents and are forgotten, changed ones restart, unchanged ones run
// on untouched), stopped together at exit.
#ifndef ZQ_TOOLS_ZQ_WATCH_CAMERA_SET_H_
#define ZQ_TOOLS_ZQ_WATCH_CAMERA_SET_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera_worker.h"
#include "reporter.h"
#include "watch_config.h"

namespace zq_watch {

class CameraSet {
 public:
  // Prepares a camera before it starts (prepareCamera, or a stand-in in
  // tests); throws ConfigError or std::runtime_error to refuse it.
  using Prepare = std::function<CameraSetup(const CameraConfig &camera)>;

  // What apply() did, by camera name.
  struct Changes {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> restarted;  // settings changed
    std::vector<std::string> kept;
  };

  // reporter must outlive the set.
  explicit CameraSet(Reporter &reporter);
  // Stops every camera ("shutdown") and waits for them.
  ~CameraSet();
  CameraSet(const CameraSet &) = delete;
  CameraSet &operator=(const CameraSet &) = delete;

  // Makes the running cameras those of `cameras`. Cameras new or changed are
  // prepared first: when prepare throws for one, nothing changes and the
  // exception goes on to the caller. Then removed cameras end their
  // incidents ("removed") and are removed from the reporter (clearing their
  // retained MQTT topics), changed ones end theirs ("reconfigured") and
  // start again with the new settings, new ones start; unchanged ones run
  // on without a gap. Logs each camera started (model, labels, thresholds).
  // Called by one thread at a time (the main thread).
  Changes apply(const std::vector<CameraConfig> &cameras, const Prepare &prepare);

  // Asks every camera to stop (returns at once); joinAll() waits for them.
  void requestStopAll(const std::string &reason);
  void joinAll();

  // The cameras configured now, by name. Thread-safe.
  std::vector<std::string> names() const;
  // True when there are cameras and every one ended by itself (recordings
  // watched to their end). Thread-safe.
  bool allFinished() const;

 private:
  void startCamera(CameraSetup setup);

  Reporter &m_reporter;
  mutable std::mutex m_mutex;
  std::map<std::string, std::unique_ptr<CameraWorker>> m_workers;
};

// One line for the log: the camera's model, the incidents it reports and
// the thresholds in use.
std::string cameraSummary(const CameraSetup &setup);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_CAMERA_SET_H_
