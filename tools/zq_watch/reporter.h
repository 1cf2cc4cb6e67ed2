// Where zq-watch's cameras report to: JSON lines on standard output and, when
// configured, MQTT topics under <prefix>/<camera>/ (events, status, level)
// with optional Home Assistant discovery. Thread-safe: every camera thread
// reports through one Reporter.
#ifndef ZQ_TOOLS_ZQ_WATCH_REPORTER_H_
#define ZQ_TOOLS_ZQ_WATCH_REPORTER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mqtt_sink.h"
#include "watch_config.h"
#include "zq_class_labels.h"
#include "zq_events.h"

namespace zq_watch {

class History;

class Reporter {
 public:
  // p_mqtt (not owned, may be null) must outlive the Reporter's use.
  Reporter(const WatchConfig &config, MqttSink *p_mqtt);

  // Adds a camera, or replaces one of that name: its model's class labels,
  // and which incidents it reports (settings.labels, already checked
  // against the model, empty for every class; settings.loud). Once start()
  // was called its discovery configs are published at once, and those of
  // sensors it no longer has are cleared.
  void addCamera(const std::string &camera, const zq_events::ClassLabels &labels, const CameraConfig &settings);

  // Forgets a camera whose worker has ended: its retained status and
  // discovery configs are cleared (empty retained messages), so that Home
  // Assistant drops its entities, and the history stops listing it.
  void removeCamera(const std::string &camera);

  // Cameras added from now on publish their discovery configs themselves
  // (before, the connection's first messages carry them).
  void start();

  // An incident began (only reported when new events are asked for on MQTT
  // or stdout shows them) or ended; reason is "" for an incident that ended
  // by itself. startTime and endTime are the wall-clock times of its first
  // and last audio. Incidents of classes (or loud ones) the camera does not
  // report are left out.
  void incident(const std::string &camera, const zqEventsIncident &incident, const std::string &reason,
                std::chrono::system_clock::time_point start_time, std::chrono::system_clock::time_point end_time);

  // "online" or "offline" (with the reason and the seconds to the next
  // attempt, or -1). Logged every time; printed and published (retained)
  // only when it differs from the camera's last status.
  void status(const std::string &camera, const std::string &status, const std::string &reason, double retry_in);

  // The camera's last status ("online", "offline", or "" before the first).
  std::string cameraStatus(const std::string &camera);

  // A retained message the broker holds under our prefix's status topics or
  // the discovery prefix (seen when subscribing): one that belongs to a
  // camera (or sensor) no longer configured is cleared.
  void retainedMessage(const std::string &topic, const std::string &payload);

  // The topic filters retainedMessage wants to see.
  std::vector<std::string> retainedFilters() const;

  // A problem that does not stop the camera, logged on standard error.
  void warning(const std::string &camera, const std::string &text);

  // The mean level of the last interval, in dBFS, at stream time time.
  void level(const std::string &camera, double time, double dbfs);

  // What to publish each time the broker connection is made: discovery
  // configs and every camera's current status (all retained).
  std::vector<MqttMessage> connectMessages();

  // "<prefix>/<camera>/<leaf>".
  std::string topic(const std::string &camera, const std::string &leaf) const;

  // True once standard output refused a record (told once on standard
  // error); records go on to MQTT only. Thread-safe.
  bool stdoutFailed() const { return m_stdoutFailed.load(); }

  // Incidents also go to p_history (not owned, may be null; set before
  // any camera starts, outliving the cameras): it numbers them, cuts their
  // clips and stores them.
  void setHistory(History *p_history) { m_history = p_history; }
  History *history() const { return m_history; }

  // Seconds of stream time between level reports; 0 when none are wanted.
  double levelInterval() const { return m_mqtt ? m_config.mqtt.levelInterval : 0.0; }

 private:
  struct Camera {
    zq_events::ClassLabels labels;
    std::array<bool, zq_events::kLabelCount> reported{};  // class index -> reported
    bool loud = true;
    std::string status;  // "", "online", "offline"
  };

  void printLine(const std::string &line);
  std::string sensorState(const std::string &camera, const std::string &sensor) const;
  // Sensor names of a camera's binary sensors: "loud" (when reported) and
  // its reported classes.
  static std::vector<std::string> sensors(const Camera &camera);
  std::string discoveryTopic(const std::string &camera, const std::string &sensor) const;
  MqttMessage discoveryConfig(const std::string &camera, const std::string &sensor) const;

  WatchConfig m_config;
  MqttSink *m_mqtt;
  History *m_history = nullptr;
  std::mutex m_mutex;
  std::map<std::string, Camera> m_cameras;
  bool m_started = false;
  std::atomic<bool> m_stdoutFailed{false};
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_REPORTER_H_
