/*
 * Builds the one-line JSON texts zq-watch publishes and the UTC time stamps they carry.
 * incidentPayload gathers camera, type, times and the optional fields as ordered string pairs and
 * hands them to zq_events::incidentJsonLine. statusPayload and levelPayload write their objects
 * directly with a rapidjson writer. Every payload ends with wallclockNow(), which formats the
 * present through isoUtc and isoUtcMillis.
 */
#include "incident_payload.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <utility>
#include <vector>

#include "zq_incident_record.h"

namespace zq_watch {
namespace {

// Strings go through zq_events::jsonString, valid UTF-8 whatever they hold: a
// reason can quote a URL or a GStreamer message.
using Json = zq_events::JsonWriter;
using zq_events::jsonString;

}  // namespace

std::string wallclockNow() { return isoUtc(std::chrono::system_clock::now()); }

std::string isoUtc(std::chrono::system_clock::time_point time) {
  // Whole milliseconds, rounded down also before 1970.
  return isoUtcMillis(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
}

std::string isoUtcMillis(long long total) {
  // Division truncates toward zero, so a negative total leaves a negative remainder, borrowed back
  // from the seconds: for -1 ms, millis -1 and whole 0 become 999 and -1, giving
  // 1969-12-31T23:59:59.999Z.
  long long millis = total % 1000;
  long long whole = total / 1000;
  if (millis < 0) {
    millis += 1000;
    whole -= 1;
  }
  const std::time_t seconds = static_cast<std::time_t>(whole);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Room for the fixed fields and a year of more than four digits.
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string incidentPayload(const std::string &camera, const zqEventsIncident &incident, const std::string &reason,
                            std::chrono::system_clock::time_point start_time,
                            std::chrono::system_clock::time_point end_time, const std::string &clip) {
  // The pairs keep this order, camera and type first and wallclock last; any state other than
  // opened is reported as "end".
  std::vector<std::pair<std::string, std::string>> extra = {
      {"camera", camera}, {"type", incident.state == ZQ_EVENTS_STATE_OPENED ? "new" : "end"}};
  if (!reason.empty()) extra.emplace_back("reason", reason);
  extra.emplace_back("start_time", isoUtc(start_time));
  extra.emplace_back("end_time", isoUtc(end_time));
  if (!clip.empty()) extra.emplace_back("clip", clip);
  extra.emplace_back("wallclock", wallclockNow());
  return zq_events::incidentJsonLine(camera, incident, extra);
}

std::string statusPayload(const std::string &camera, const std::string &status, const std::string &reason,
                          double retry_in) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  // Doubles are printed with at most three decimals.
  json.SetMaxDecimalPlaces(3);
  json.StartObject();
  json.Key("record");
  json.String("status");
  json.Key("camera");
  jsonString(json, camera);
  json.Key("status");
  jsonString(json, status);
  if (!reason.empty()) {
    json.Key("reason");
    jsonString(json, reason);
  }
  // Only a negative retry_in leaves the key out; 0 is still written.
  if (retry_in >= 0) {
    json.Key("retry_in");
    json.Double(retry_in);
  }
  json.Key("wallclock");
  jsonString(json, wallclockNow());
  json.EndObject();
  return buffer.GetString();
}

std::string levelPayload(const std::string &camera, double time, double dbfs) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  json.SetMaxDecimalPlaces(3);
  json.StartObject();
  json.Key("record");
  json.String("level");
  json.Key("camera");
  jsonString(json, camera);
  json.Key("time");
  // Time is rounded to milliseconds and dbfs to hundredths, so -23.456 becomes -23.46.
  json.Double(std::round(time * 1000.0) / 1000.0);
  json.Key("dbfs");
  json.Double(std::round(dbfs * 100.0) / 100.0);
  json.Key("wallclock");
  jsonString(json, wallclockNow());
  json.EndObject();
  return buffer.GetString();
}

}  // namespace zq_watch
