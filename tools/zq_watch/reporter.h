// Where zq-watch's cameras report to: JSON lines on standard output and, when
// configured, MQTT topics under <prefix>/<camera>/ (events, status, level)
// with optional Home Assistant discovery. Thread-safe: every camera thread
// reports through one Reporter.
#ifndef ZQ_TOOLS_ZQ_WATCH_REPORTER_H_
#define ZQ_TOOLS_ZQ_WATCH_REPORTER_H_

#include <atomic>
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

  // Records a camera's class labels (for discovery); call before start.
  void addCamera(const std::string &camera, const zq_events::ClassLabels &labels);

  // An incident began (only reported when new events are asked for on MQTT
  // or stdout shows them) or ended; reason is "" for an incident that ended
  // by itself.
  void incident(const std::string &camera, const zqEventsIncident &incident, const std::string &reason);

  // "online" or "offline" (with the reason and the seconds to the next
  // attempt, or -1). Logged, printed and published (retained).
  void status(const std::string &camera, const std::string &status, const std::string &reason, double retry_in);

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
  void printLine(const std::string &line);
  std::string sensorState(const std::string &camera, const std::string &sensor) const;

  WatchConfig m_config;
  MqttSink *m_mqtt;
  History *m_history = nullptr;
  std::mutex m_mutex;
  std::map<std::string, std::string> m_status;  // camera -> "online" / "offline"
  std::map<std::string, zq_events::ClassLabels> m_labels;
  std::atomic<bool> m_stdoutFailed{false};
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_REPORTER_H_
