#include "reporter.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "history/history.h"
#include "incident_payload.h"

namespace zq_watch {
namespace {

// Sensors in discovery: "loud" and the seven classes. A binary sensor stays
// on while an incident of its kind is open; off_delay turns it off should
// the "OFF" be lost.
constexpr int kSensorOffDelaySeconds = 30;

// A label as one topic level: the model's labels are not ours to trust, and
// '/', '+' or '#' in them would change what a topic means.
std::string topicLevel(const std::string &label) {
  std::string level = label.empty() ? "unnamed" : label;
  for (char &c : level) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) c = '_';
  }
  return level;
}

std::string sensorName(const zqEventsIncident &incident) {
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

void Reporter::addCamera(const std::string &camera, const zq_events::ClassLabels &labels) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_labels[camera] = labels;
  m_status[camera] = "offline";
}

void Reporter::printLine(const std::string &line) {
  if (!m_config.stdoutRecords || m_stdoutFailed) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_stdoutFailed) return;
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
                       std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (written) return;
  // A closed pipe or a full disk: told once, not per record.
  m_stdoutFailed = true;
  std::fprintf(stderr, "zq-watch: error: standard output refuses records (%s)%s\n",
               errno != 0 ? std::strerror(errno) : "write failed", m_mqtt ? "; they still go to MQTT" : "");
  std::fflush(stderr);
}

void Reporter::incident(const std::string &camera, const zqEventsIncident &incident, const std::string &reason) {
  const bool opened = incident.state == ZQ_EVENTS_STATE_OPENED;
  zqEventsIncident record = incident;
  std::string clip;
  if (m_history) {
    const IncidentNote note = m_history->incident(camera, incident, reason);
    record.id = note.id;
    clip = note.clip;
  }
  if (!opened || m_config.mqtt.newEvents) {
    const std::string payload = incidentPayload(camera, record, reason, clip);
    printLine(payload);
    if (m_mqtt) m_mqtt->publish({topic(camera, "events"), payload, false});
  }
  if (m_mqtt && m_config.mqtt.discovery) {
    m_mqtt->publish({sensorState(camera, sensorName(incident)), opened ? "ON" : "OFF", false});
  }
}

void Reporter::status(const std::string &camera, const std::string &status, const std::string &reason,
                      double retry_in) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status[camera] = status;
  }
  if (m_history) m_history->status(camera, status, reason);
  std::string log = "zq-watch: " + camera + ": " + status;
  if (!reason.empty()) log += " (" + reason + ")";
  if (retry_in >= 0) {
    char wait[48];
    std::snprintf(wait, sizeof wait, "; retrying in %.1f s", retry_in);
    log += wait;
  }
  std::fprintf(stderr, "%s\n", log.c_str());
  std::fflush(stderr);
  printLine(statusPayload(camera, status, reason, retry_in));
  if (m_mqtt) m_mqtt->publish({topic(camera, "status"), status, true});
}

void Reporter::warning(const std::string &camera, const std::string &text) {
  std::fprintf(stderr, "zq-watch: %s: warning: %s\n", camera.c_str(), text.c_str());
  std::fflush(stderr);
}

void Reporter::level(const std::string &camera, double time, double dbfs) {
  if (m_mqtt == nullptr || m_config.mqtt.levelInterval <= 0) return;
  m_mqtt->publish({topic(camera, "level"), levelPayload(camera, time, dbfs), false});
}

std::vector<MqttMessage> Reporter::connectMessages() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<MqttMessage> messages;
  for (const auto &entry : m_status) messages.push_back({topic(entry.first, "status"), entry.second, true});
  if (!m_config.mqtt.discovery || m_mqtt == nullptr) return messages;
  for (const auto &entry : m_labels) {
    const std::string &camera = entry.first;
    std::vector<std::string> sensors = {"loud"};
    for (size_t k = 1; k < zq_events::kLabelCount; ++k) sensors.push_back(topicLevel(entry.second[k]));
    for (const std::string &sensor : sensors) {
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
      messages.push_back(
          {m_config.mqtt.discoveryPrefix + "/binary_sensor/" + id + "/config", buffer.GetString(), true});
    }
  }
  return messages;
}

}  // namespace zq_watch
