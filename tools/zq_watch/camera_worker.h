// One watched camera: its own analysis (camera_analysis.h), fed by its
// audio stream on a thread of its own. A stream that fails, stalls or ends closes
// the open incident with a reason, reports the camera offline and is
// retried with capped exponential backoff; other cameras are unaffected. A
// recording (file:// or a path) ends the camera at its end unless the
// camera loops.
#ifndef ZQ_TOOLS_ZQ_WATCH_CAMERA_WORKER_H_
#define ZQ_TOOLS_ZQ_WATCH_CAMERA_WORKER_H_

#include <zq_audio_analytics.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "camera_analysis.h"
#include "reporter.h"
#include "watch_config.h"

namespace zq_watch {

// Resolves the camera's model, configuration, thresholds and reported labels
// and checks that the engine loads (once per model folder and configuration listed in
// *p_loaded, which may be null). Throws ConfigError naming the config file's
// line when the thresholds or labels are refused, std::runtime_error when the model is
// unusable (broken optional streams included).
CameraSetup prepareCamera(const CameraConfig &camera, const std::string &config_path,
                          std::set<std::string> *p_loaded);

class CameraWorker {
 public:
  // reporter must outlive the worker. Nothing runs before start().
  CameraWorker(CameraSetup setup, Reporter &reporter);
  // Stops and joins the thread.
  ~CameraWorker();
  CameraWorker(const CameraWorker &) = delete;
  CameraWorker &operator=(const CameraWorker &) = delete;

  // Starts the camera's thread: it connects, analyses and reconnects until
  // stopped. Call once.
  void start();
  // Asks the thread to close the open incident with reason ("shutdown",
  // "removed", "reconfigured") and end; returns at once. Thread-safe.
  void requestStop(const std::string &reason = "shutdown");
  // Waits for the thread to end (at once when it never started).
  void join();
  // True once the thread ended by itself (a recording at its end, an engine
  // that did not load): the camera has nothing more to report.
  bool finished() const { return m_finished.load(); }
  const CameraSetup &setup() const { return m_setup; }

 private:
  void loop();
  bool waitOrStop(double seconds);

  CameraSetup m_setup;
  Reporter &m_reporter;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_finished{false};
  std::string m_stopReason = "shutdown";  // m_mutex
  std::mutex m_mutex;
  std::condition_variable m_wake;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_CAMERA_WORKER_H_
