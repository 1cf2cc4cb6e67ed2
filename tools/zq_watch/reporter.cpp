/*
 * Turns camera events into JSON lines on standard output and into MQTT messages, keeping a map of
 * cameras (labels, which incidents they report, last status) under one mutex. addCamera and
 * removeCamera keep the retained discovery configs in step with that map, connectMessages rebuilds
 * every retained message for a fresh broker connection, and retainedMessage clears retained topics
 * that no longer match a configured camera or sensor. incident, status and level format payloads
 * for the sink and printLine, and incidents also pass through the optional history, which supplies
 * their ids and clips.
 */
#include "reporter.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/history.h"
#include "incident_payload.h"
#include "watch_log.h"

namespace zq_watch {
namespace {

// Sensors in discovery: "loud" and the seven classes. A binary sensor stays
// on while an incident of its kind is open; off_delay turns it off should
// the "OFF" be lost.
constexpr int kSensorOffDelaySeconds = 30;

// A label as one topic level: the model's labels are not ours to trust, and
// '/', '+' or '#' in them would change what a topic means.
std::string topicLevel(const std::string &label) {
  // Each character outside [A-Za-z0-9_-] becomes '_', so "Dog/Bark #1" gives "Dog_Bark__1"; an
  // empty label becomes "unnamed" so the topic level is never empty.
  std::string level = label.empty() ? "unnamed" : label;
  for (char &c : level) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return level;
}

std::string sensorName(const zqEventsIncident &incident) {
  // Passes the label through topicLevel just as sensors() does with the camera's labels, so the
  // state topic an incident publishes matches the one in its discovery config; every unclassified
  // incident goes to the "loud" sensor.
  return incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? topicLevel(incident.label) : std::string("loud");
}

}  // namespace

Reporter::Reporter(const WatchConfig &config, MqttSink *p_mqtt) : m_config(config), m_mqtt(p_mqtt) {}

std::string Reporter::topic(const std::string &camera, const std::string &leaf) const {
  return m_config.mqtt.prefix + "/" + camera + "/" + leaf;
}

std::string Reporter::sensorState(const std::string &camera, const std::string &sensor) const {
  return topic(camera, "detected/" + sensor);
}

std::vector<std::string> Reporter::sensors(const Camera &camera) {
  std::vector<std::string> names;
  if (camera.loud) names.push_back("loud");
  // "loud" comes first, then the reported classes in index order; index 0 is skipped here and in
  // addCamera, so it never gets a sensor.
  for (size_t k = 1; k < zq_events::kLabelCount; ++k) {
    if (camera.reported[k]) names.push_back(topicLevel(camera.labels[k]));
  }
  return names;
}

// Example: discovery prefix "disc", prefix "zq", camera "front", sensor "dog" give
// "disc/binary_sensor/zq_front_dog/config", whose middle level is the same id discoveryConfig uses
// as unique_id.
std::string Reporter::discoveryTopic(const std::string &camera, const std::string &sensor) const {
  return m_config.mqtt.discoveryPrefix + "/binary_sensor/" + m_config.mqtt.prefix + "_" + camera + "_" + sensor +
         "/config";
}

void Reporter::addCamera(const std::string &camera, const zq_events::ClassLabels &labels,
                         const CameraConfig &settings) {
  Camera entry;
  entry.labels = labels;
  entry.loud = settings.loud;
  for (size_t k = 1; k < zq_events::kLabelCount; ++k) {
    // A class is reported when settings.labels is empty or one of its entries matches the class's
    // label by sameLabel; labels {"dog"} reports only the class whose label matches "dog".
    bool named = settings.labels.empty();
    for (const std::string &label : settings.labels) named = named || zq_events::sameLabel(label, labels[k]);
    entry.reported[k] = named;
  }
  std::vector<MqttMessage> messages;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto old = m_cameras.find(camera);
    std::vector<std::string> old_sensors;
    if (old != m_cameras.end()) {
      // A replaced camera keeps its last status, so status() still treats a repeat as unchanged;
      // the old sensor list is taken before the entry is overwritten so it can be compared.
      entry.status = old->second.status;
      old_sensors = sensors(old->second);
    }
    m_cameras[camera] = entry;
    // Before start() nothing is published here because connectMessages sends the configs on
    // connection; afterwards a sensor that disappeared gets an empty retained config, which
    // deletes it on the broker, and every current sensor's config is republished.
    if (m_started && m_mqtt && m_config.mqtt.discovery) {
      const std::vector<std::string> now = sensors(entry);
      for (const std::string &sensor : old_sensors) {
        if (std::find(now.begin(), now.end(), sensor) == now.end()) {
          messages.push_back({discoveryTopic(camera, sensor), "", true});
        }
      }
      for (const std::string &sensor : now) messages.push_back(discoveryConfig(camera, sensor));
    }
  }
  // The list is only non-empty when m_mqtt is set, and it is published after m_mutex is released.
  for (MqttMessage &m : messages) m_mqtt->publish(std::move(m));
}

void Reporter::removeCamera(const std::string &camera) {
  std::vector<MqttMessage> messages;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cameras.find(camera);
    // An unknown camera publishes nothing and the history is not told.
    if (found == m_cameras.end()) return;
    if (m_mqtt) {
      messages.push_back({topic(camera, "status"), "", true});
      if (m_config.mqtt.discovery) {
        for (const std::string &sensor : sensors(found->second)) {
          messages.push_back({discoveryTopic(camera, sensor), "", true});
        }
      }
    }
    m_cameras.erase(found);
  }
  // The history is told outside m_mutex.
  if (m_history) m_history->forget(camera);
  for (MqttMessage &m : messages) m_mqtt->publish(std::move(m));
}

void Reporter::start() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Set under m_mutex because addCamera reads m_started under the same lock.
  m_started = true;
}

std::string Reporter::cameraStatus(const std::string &camera) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto found = m_cameras.find(camera);
  return found == m_cameras.end() ? std::string() : found->second.status;
}

std::vector<std::string> Reporter::retainedFilters() const {
  // "+" matches exactly one level, so "zq/front/status" is seen but deeper topics are not; "#"
  // takes every binary-sensor config under the discovery prefix, including other publishers',
  // which the state-topic check in retainedMessage sorts out.
  std::vector<std::string> filters = {m_config.mqtt.prefix + "/+/status"};
  if (m_config.mqtt.discovery) filters.push_back(m_config.mqtt.discoveryPrefix + "/binary_sensor/#");
  return filters;
}

void Reporter::retainedMessage(const std::string &topic_name, const std::string &payload) {
  // Empty payloads are skipped, which covers the clearing messages this method and removeCamera
  // publish, so a cleared topic coming back does not cause another clear.
  if (payload.empty() || m_mqtt == nullptr) return;
  const std::string &prefix = m_config.mqtt.prefix;
  std::string camera;
  std::string sensor;  // empty: the camera's status topic
  // With prefix "zq", "zq/front/status" gives rest "front/status", slash 5 and rest.substr(5) ==
  // "/status", so camera is "front"; "zq/front/level" and "zq/a/b/status" are ignored.
  if (topic_name.size() > prefix.size() + 1 && topic_name.compare(0, prefix.size() + 1, prefix + "/") == 0) {
    const std::string rest = topic_name.substr(prefix.size() + 1);
    const size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/status") return;
    camera = rest.substr(0, slash);
  } else {
    // A discovery config is ours when its state topic is one of our
    // cameras' sensor topics: "<prefix>/<camera>/detected/<sensor>".
    if (!m_config.mqtt.discovery) return;
    rapidjson::Document config;
    config.Parse(payload.c_str(), payload.size());
    if (config.HasParseError() || !config.IsObject()) return;
    const auto state = config.FindMember("state_topic");
    if (state == config.MemberEnd() || !state->value.IsString()) return;
    const std::string state_topic(state->value.GetString(), state->value.GetStringLength());
    // A state topic "zq/front/detected/dog" gives rest "front/detected/dog"; "/detected/" is found
    // at 5 and is 10 characters long, so camera is "front" and sensor is rest.substr(15), "dog".
    // An empty camera or a sensor with more levels is ignored.
    if (state_topic.compare(0, prefix.size() + 1, prefix + "/") != 0) return;
    const std::string rest = state_topic.substr(prefix.size() + 1);
    const size_t slash = rest.find("/detected/");
    if (slash == std::string::npos || slash == 0) return;
    camera = rest.substr(0, slash);
    sensor = rest.substr(slash + 10);
    if (sensor.empty() || sensor.find('/') != std::string::npos) return;
  }
  if (!isValidCameraName(camera)) return;
  bool stale = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cameras.find(camera);
    // A status topic is stale when its camera is not configured; a discovery config is stale when
    // its camera is missing or no longer has that sensor. The clear goes to topic_name itself.
    if (found == m_cameras.end()) {
      stale = true;
    } else if (!sensor.empty()) {
      const std::vector<std::string> now = sensors(found->second);
      stale = std::find(now.begin(), now.end(), sensor) == now.end();
    }
  }
  if (stale) m_mqtt->publish({topic_name, "", true});
}

void Reporter::printLine(const std::string &line) {
  // m_stdoutFailed is checked once without the lock as a fast exit and again under it, since
  // another thread may have set it meanwhile; the lock also keeps whole lines from interleaving.
  if (!m_config.stdoutRecords || m_stdoutFailed) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stdoutFailed) return;
  // errno is cleared first so a failure that leaves it at zero is reported as "write failed"; each
  // record is flushed at once so a pipe reader gets it line by line.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (written) return;
  const int error_number = errno;
  // A closed pipe or a full disk: told once, not per record.
  m_stdoutFailed = true;
  logError(std::string("standard output refuses records (") +
           (error_number != 0 ? std::strerror(error_number) : "write failed") + ")" +
           (m_mqtt ? "; they still go to MQTT" : ""));
}

void Reporter::incident(const std::string &camera, const zqEventsIncident &incident, const std::string &reason,
                        std::chrono::system_clock::time_point start_time,
                        std::chrono::system_clock::time_point end_time) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_cameras.find(camera);
    // Only known cameras are filtered; an incident for a camera not in the map passes. A
    // classified one is dropped when its class index is out of range or unreported, any other kind
    // when the camera does not report loud.
    if (found != m_cameras.end()) {
      const Camera &c = found->second;
      const bool classified = incident.kind == ZQ_EVENTS_KIND_CLASSIFIED;
      const size_t k = static_cast<size_t>(incident.classIndex);
      if (classified ? (k >= zq_events::kLabelCount || !c.reported[k]) : !c.loud) return;
    }
  }
  const bool opened = incident.state == ZQ_EVENTS_STATE_OPENED;
  zqEventsIncident record = incident;
  std::string clip;
  // The record takes the history's id, so printed and published payloads carry the id the history
  // stored; without a history the incident's own id and an empty clip are used.
  if (m_history) {
    const IncidentNote note = m_history->incident(camera, incident, reason);
    record.id = note.id;
    clip = note.clip;
  }
  // Opened incidents are printed and published only when newEvents is set; ended ones always are.
  if (!opened || m_config.mqtt.newEvents) {
    const std::string payload = incidentPayload(camera, record, reason, start_time, end_time, clip);
    printLine(payload);
    if (m_mqtt) m_mqtt->publish({topic(camera, "events"), payload, false});
  }
  // The sensor state follows every incident that passed the filter, opened ones hidden from events
  // included, so the binary sensor turns ON at the start and OFF at the end.
  if (m_mqtt && m_config.mqtt.discovery) {
    m_mqtt->publish({sensorState(camera, sensorName(incident)), opened ? "ON" : "OFF", false});
  }
}

void Reporter::status(const std::string &camera, const std::string &status, const std::string &reason,
                      double retry_in) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // operator[] creates a default entry for a camera that was never added.
    Camera &c = m_cameras[camera];
    changed = c.status != status;
    c.status = status;
  }
  if (m_history) m_history->status(camera, status, reason);
  std::string log = status;
  if (!reason.empty()) log += " (" + reason + ")";
  // A negative retry_in means no retry is pending; 2.5 appends "; retrying in 2.5 s".
  if (retry_in >= 0) {
    char wait[48];
    std::snprintf(wait, sizeof wait, "; retrying in %.1f s", retry_in);
    log += wait;
  }
  logInfo(camera, log);
  // A retained status repeated on every retry tells subscribers nothing new.
  if (!changed) return;
  printLine(statusPayload(camera, status, reason, retry_in));
  if (m_mqtt) m_mqtt->publish({topic(camera, "status"), status, true});
}

void Reporter::warning(const std::string &camera, const std::string &text) {
  logWarning(camera, text);
}

void Reporter::level(const std::string &camera, double time, double dbfs) {
  // Level reports are dropped without a sink or when levelInterval is not positive.
  if (m_mqtt == nullptr || m_config.mqtt.levelInterval <= 0) return;
  m_mqtt->publish({topic(camera, "level"), levelPayload(camera, time, dbfs), false});
}

MqttMessage Reporter::discoveryConfig(const std::string &camera, const std::string &sensor) const {
  const std::string id = m_config.mqtt.prefix + "_" + camera + "_" + sensor;
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> json(buffer);
  auto text = [&json](const std::string &value) {
    json.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
  };
  json.StartObject();
  json.Key("name");
  text(camera + " " + sensor);
  json.Key("unique_id");
  text(id);
  json.Key("object_id");
  text(id);
  json.Key("state_topic");
  text(sensorState(camera, sensor));
  json.Key("payload_on");
  text("ON");
  json.Key("payload_off");
  text("OFF");
  json.Key("off_delay");
  json.Int(kSensorOffDelaySeconds);
  json.Key("device_class");
  text("sound");
  // "all" marks the sensor available only while both listed topics report available: the sink's
  // own status topic and the camera's status topic.
  json.Key("availability_mode");
  text("all");
  json.Key("availability");
  json.StartArray();
  for (const std::string &t : {m_mqtt->availabilityTopic(), topic(camera, "status")}) {
    json.StartObject();
    json.Key("topic");
    text(t);
    json.EndObject();
  }
  json.EndArray();
  json.Key("device");
  json.StartObject();
  json.Key("identifiers");
  json.StartArray();
  // Every sensor of a camera shares the identifier "<prefix>_<camera>", so they group under one
  // device.
  text(m_config.mqtt.prefix + "_" + camera);
  json.EndArray();
  json.Key("name");
  text(camera);
  json.Key("manufacturer");
  text("zq_audio_analytics");
  json.Key("model");
  text("zq-watch");
  json.EndObject();
  json.EndObject();
  return {discoveryTopic(camera, sensor), buffer.GetString(), true};
}

std::vector<MqttMessage> Reporter::connectMessages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<MqttMessage> messages;
  for (const auto &entry : m_cameras) {
    // A camera with no status yet is published as "offline", so a fresh connection always gives it
    // a retained status.
    messages.push_back({topic(entry.first, "status"), entry.second.status.empty() ? "offline" : entry.second.status,
                        true});
  }
  // Statuses come first, then discovery configs, all from one snapshot taken under m_mutex;
  // configs are left out when discovery is off or there is no sink.
  if (!m_config.mqtt.discovery || m_mqtt == nullptr) return messages;
  for (const auto &entry : m_cameras) {
    for (const std::string &sensor : sensors(entry.second)) messages.push_back(discoveryConfig(entry.first, sensor));
  }
  return messages;
}

}  // namespace zq_watch
