/*
 * Renders camera states and stored incidents as the JSON API's bodies, error bodies and metrics in
 * the Prometheus text format, and parses the API's time arguments. JSON goes through a rapidjson
 * writer with every string passed through jsonString; numbers are rounded to a fixed count of
 * decimals and non-finite ones written as 0. Times leave as ISO 8601 UTC with milliseconds and
 * come in as decimal Unix seconds or that ISO form ending in Z.
 */
#include "history_json.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <limits>
#include <sstream>

#include "incident_payload.h"
#include "number_text.h"
#include "output_text.h"
#include "zq_incident_record.h"

namespace zq_watch {
namespace {

using Json = zq_events::JsonWriter;
// Every string as valid UTF-8 (a camera's name, a reason quoting a URL).
const auto text = zq_events::jsonString;

// Rounds to 1/scale: scale 100 keeps two decimals, so -23.456 becomes -23.46.
void number(Json &json, double value, double scale) {
  json.Double(std::isfinite(value) ? std::round(value * scale) / scale : 0.0);
}

// A label value in the exposition format: backslash, quote and newline escaped.
std::string labelValue(const std::string &value) {
  std::string out;
  // Invalid UTF-8 is repaired first, then the three characters escaped.
  for (char c : zq_detect::validUtf8(value)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

void family(std::ostringstream &out, const char *name, const char *type, const char *help) {
  out << "# HELP " << name << " " << help << "\n# TYPE " << name << " " << type << "\n";
}

std::string value(double v) {
  char buffer[64];
  // Twelve significant digits: 1234.5 stays "1234.5", large values switch to exponent form.
  std::snprintf(buffer, sizeof buffer, "%.12g", v);
  return buffer;
}

// {"key": [{...}, ...]}, each object's members written by member(json, item).
template <typename Item, typename WriteMembers>
std::string objectsUnder(const char *key, const std::vector<Item> &items, WriteMembers member) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  json.StartObject();
  json.Key(key);
  json.StartArray();
  for (const Item &item : items) {
    json.StartObject();
    member(json, item);
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
  return buffer.GetString();
}

}  // namespace

std::string isoTime(double unix_seconds) {
  // A stored time far outside any clock's range is damage; it is clamped so
  // the conversion to milliseconds stays defined.
  if (!std::isfinite(unix_seconds)) unix_seconds = 0;
  // 1e13 seconds is 1e16 milliseconds, far inside a long long.
  unix_seconds = std::min(std::max(unix_seconds, -1e13), 1e13);
  return isoUtcMillis(std::llround(unix_seconds * 1000.0));
}

bool parseApiTime(const std::string &input, double *p_seconds) {
  // A value without 'T' is decimal Unix seconds from 0 to 1e11; success is parseDecimal returning
  // no message.
  if (input.empty() || input.size() > 40) return false;
  if (input.find('T') == std::string::npos) {
    return zq_detect::parseDecimal(input, 0, 1e11, p_seconds).empty();
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  // %n counts the characters consumed; requiring 19 insists on the fixed-width form, so a
  // one-digit month stops short and fails.
  if (std::sscanf(input.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second, &used) != 6 ||
      used != 19) {
    return false;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return false;
  }
  double fraction = 0;
  std::string rest = input.substr(19);
  if (!rest.empty() && rest[0] == '.') {
    // digits counts the dot too, so 1 to 9 fraction digits are accepted; ".25" is read as "0.25"
    // and adds 0.25 s.
    size_t digits = 1;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 1 || digits > 10) return false;
    fraction = std::stod("0" + rest.substr(0, digits));
    rest = rest.substr(digits);
  }
  // Only Z is accepted after the seconds: no offsets, nothing trailing.
  if (rest != "Z") return false;
  std::tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  *p_seconds = static_cast<double>(timegm(&utc)) + fraction;
  return true;
}

std::string camerasJson(const std::vector<CameraState> &cameras) {
  return objectsUnder("cameras", cameras, [](Json &json, const CameraState &c) {
    json.Key("name");
    text(json, c.name);
    json.Key("status");
    text(json, c.status);
    json.Key("reason");
    text(json, c.reason);
    json.Key("reconnects");
    json.Int64(c.reconnects);
    json.Key("level_dbfs");
    number(json, c.levelDbfs, 100);
    json.Key("audio_seconds");
    number(json, c.audioSeconds, 1000);
    json.Key("analyses");
    json.Int64(c.analyses);
    json.Key("open");
    json.StartArray();
    for (const std::string &label : c.open) text(json, label);
    json.EndArray();
  });
}

std::string eventsJson(const std::vector<StoredIncident> &events) {
  return objectsUnder("events", events, [](Json &json, const StoredIncident &e) {
    json.Key("id");
    json.Int64(e.id);
    json.Key("camera");
    text(json, e.camera);
    json.Key("label");
    text(json, e.label);
    json.Key("kind");
    text(json, e.kind);
    json.Key("start");
    text(json, isoTime(e.start));
    json.Key("end");
    text(json, isoTime(e.end));
    json.Key("duration");
    // Duration in seconds, rounded to milliseconds.
    number(json, e.end - e.start, 1000);
    json.Key("peak_confidence");
    number(json, e.peakConfidence, 10000);
    json.Key("peak_dbfs");
    number(json, e.peakDbfs, 100);
    json.Key("reason");
    text(json, e.reason);
    json.Key("clip");
    text(json, e.clip);
    json.Key("clip_url");
    std::error_code ec;
    // clip_url only when the file exists now; a clip still queued, never written or removed by
    // retention gets null.
    if (!e.clip.empty() && std::filesystem::is_regular_file(e.clip, ec)) {
      text(json, "/api/events/" + std::to_string(e.id) + "/clip");
    } else {
      json.Null();
    }
  });
}

std::string errorJson(const std::string &message) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  json.StartObject();
  json.Key("error");
  text(json, message);
  json.EndObject();
  return buffer.GetString();
}

// Families appear in a fixed order with HELP and TYPE lines even when no camera is listed; MQTT
// families appear only when MQTT is enabled.
std::string metricsText(const std::vector<CameraState> &cameras, const MqttCounters &mqtt, double cpu_seconds) {
  std::ostringstream out;
  family(out, "zq_watch_camera_up", "gauge", "1 while the camera delivers audio, 0 while it is offline.");
  for (const CameraState &c : cameras) {
    // 1 only for the status "online"; any other status gives 0.
    out << "zq_watch_camera_up{camera=\"" << labelValue(c.name) << "\"} " << (c.status == "online" ? 1 : 0) << "\n";
  }
  family(out, "zq_watch_camera_reconnects_total", "counter", "Times the camera came back online after its first connection.");
  for (const CameraState &c : cameras) {
    out << "zq_watch_camera_reconnects_total{camera=\"" << labelValue(c.name) << "\"} " << c.reconnects << "\n";
  }
  family(out, "zq_watch_incidents_total", "counter", "Incidents ended, by camera and label (loud for loud sounds).");
  for (const CameraState &c : cameras) {
    for (const auto &entry : c.incidents) {
      out << "zq_watch_incidents_total{camera=\"" << labelValue(c.name) << "\",label=\"" << labelValue(entry.first)
          << "\"} " << entry.second << "\n";
    }
  }
  family(out, "zq_watch_analyses_total", "counter", "Sound classifications the engine made.");
  for (const CameraState &c : cameras) {
    out << "zq_watch_analyses_total{camera=\"" << labelValue(c.name) << "\"} " << c.analyses << "\n";
  }
  family(out, "zq_watch_audio_seconds_total", "counter", "Seconds of audio analysed.");
  for (const CameraState &c : cameras) {
    out << "zq_watch_audio_seconds_total{camera=\"" << labelValue(c.name) << "\"} " << value(c.audioSeconds) << "\n";
  }
  family(out, "zq_watch_camera_level_dbfs", "gauge", "Mean sound level of the last half second heard, in dBFS.");
  for (const CameraState &c : cameras) {
    out << "zq_watch_camera_level_dbfs{camera=\"" << labelValue(c.name) << "\"} " << value(c.levelDbfs) << "\n";
  }
  if (mqtt.enabled) {
    family(out, "zq_watch_mqtt_messages_queued", "gauge", "MQTT messages waiting for the broker.");
    out << "zq_watch_mqtt_messages_queued " << mqtt.queued << "\n";
    family(out, "zq_watch_mqtt_messages_sent_total", "counter", "MQTT messages the broker acknowledged.");
    out << "zq_watch_mqtt_messages_sent_total " << mqtt.sent << "\n";
    family(out, "zq_watch_mqtt_messages_dropped_total", "counter", "MQTT messages dropped because the queue was full.");
    out << "zq_watch_mqtt_messages_dropped_total " << mqtt.dropped << "\n";
  }
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
  out << "process_cpu_seconds_total " << value(cpu_seconds) << "\n";
  return out.str();
}

}  // namespace zq_watch
