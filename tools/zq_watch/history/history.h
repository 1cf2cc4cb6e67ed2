// zq-watch's incident history: what the people who answer its alarms look
// at afterwards. Numbers incidents after the stored ones, records each
// incident's clip, stores ended incidents, and keeps the per-camera state
// and counters the web page, the JSON API and /metrics show. The reporter
// and each camera's analysis call in through small hooks; everything here
// is thread-safe.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera_analysis.h"
#include "clip_recorder.h"
#include "event_store.h"
#include "history_config.h"
#include "zq_events.h"

namespace zq_watch {

// What the reporter puts in an incident record.
struct IncidentNote {
  int64_t id = 0;    // the record's id: unique across cameras, after the stored ones
  std::string clip;  // where the clip is (or appears once its post-roll is in); "" without one
};

// One camera as the page and /metrics show it.
struct CameraState {
  std::string name;
  std::string status = "offline";  // "online" or "offline"
  std::string reason;              // why offline
  int64_t reconnects = 0;          // times it came back online after the first
  double levelDbfs = -150;         // mean level of the last half second heard
  double audioSeconds = 0;         // audio analysed
  std::vector<std::string> open;   // labels of the incidents open now ("loud" for loud ones)
  int64_t analyses = 0;            // engine analyses made
  std::map<std::string, int64_t> incidents;  // ended incidents by label ("loud" for loud ones)
};

struct MqttCounters {
  bool enabled = false;
  uint64_t queued = 0;
  uint64_t sent = 0;
  uint64_t dropped = 0;
};

class History {
 public:
  // Makes the state folder, opens the store, removes clips the retention
  // no longer keeps and partial clips of an earlier run, and starts the
  // clip writer's thread. Throws std::runtime_error when the folder or the
  // store cannot be used.
  explicit History(const HistoryConfig &config);
  // Writes the clips still queued, then stops the writer.
  ~History();
  History(const History &) = delete;
  History &operator=(const History &) = delete;

  // Hooks a camera's analysis output: every frame heard feeds its clip
  // ring and level, every analysis and closed stream is counted or acted
  // on. Call on the camera's thread before the analysis starts.
  void attach(const std::string &camera, int rate, int frame_samples, AnalysisOutput *p_output);

  // An incident record is about to be reported: its id and clip path. An
  // ended incident's clip is cut and its record stored. reason as the
  // reporter has it ("" when it ended by itself).
  IncidentNote incident(const std::string &camera, const zqEventsIncident &incident, const std::string &reason);

  // A camera's status changed ("online" / "offline").
  void status(const std::string &camera, const std::string &status, const std::string &reason);

  // A camera no longer configured, whose worker has ended (a reload removed
  // it): the page, the API and /metrics stop listing it. Its stored
  // incidents and clips stay.
  void forget(const std::string &camera);

  // Where /metrics reads the MQTT counters from (none: no MQTT).
  void setMqttCounters(std::function<MqttCounters()> counters);

  // Waits until every clip completed so far is written (or failed).
  void flushClips();

  std::vector<CameraState> cameras() const;
  MqttCounters mqtt() const;
  EventStore &store() { return *m_store; }
  const HistoryConfig &config() const { return m_config; }

 private:
  struct Camera;
  struct OpenIncident {
    int64_t id = 0;
    double wallStart = 0;
    std::string clip;
  };
  struct ClipJob {
    std::string camera;
    int rate = 0;
    FinishedClip clip;
  };
  std::shared_ptr<Camera> camera(const std::string &name);
  // Hands the camera's completed clips to the writer: encoding and disk
  // writes never hold up a camera's thread.
  void queueClips(Camera &camera);
  void clipWriter();

  const HistoryConfig m_config;
  const std::string m_clipsFolder;
  std::unique_ptr<EventStore> m_store;
  mutable std::mutex m_mutex;  // the members below
  std::map<std::string, std::shared_ptr<Camera>> m_cameras;
  std::map<std::pair<std::string, int64_t>, OpenIncident> m_open;  // (camera, analysis id)
  int64_t m_lastId = 0;
  std::function<MqttCounters()> m_mqtt;
  std::mutex m_clipMutex;  // the queue and flags below
  std::condition_variable m_clipWake;
  std::deque<ClipJob> m_clipQueue;
  size_t m_queuedSamples = 0;
  bool m_clipBusy = false;
  bool m_clipStop = false;
  bool m_warnedClip = false;
  bool m_warnedQueue = false;
  std::thread m_clipThread;  // last: started once everything above is made
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_H_
