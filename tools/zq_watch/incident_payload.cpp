#include "incident_payload.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "event_writer.h"

namespace zq_watch {
namespace {

using Json = rapidjson::Writer<rapidjson::StringBuffer>;

void jsonString(Json &json, const std::string &text) {
  json.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// zq-detect's JSON-lines record of one incident, as its writer prints it.
std::string detectIncidentLine(const std::string &camera, const zqEventsIncident &incident) {
  char *p_text = nullptr;
  size_t size = 0;
  std::FILE *p_memory = open_memstream(&p_text, &size);
  if (p_memory == nullptr) throw std::runtime_error("out of memory for an incident record");
  {
    zq_detect::WriterSetup setup;
    setup.format = zq_detect::OutputFormat::kJsonLines;
    std::unique_ptr<zq_detect::RecordWriter> writer = zq_detect::makeRecordWriter(setup, p_memory);
    writer->incident(camera, incident);
  }
  std::fclose(p_memory);
  std::string line(p_text, size);
  std::free(p_text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace

std::string wallclockNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long long millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string incidentPayload(const std::string &camera, const zqEventsIncident &incident, const std::string &reason) {
  const std::string line = detectIncidentLine(camera, incident);
  rapidjson::Document record;
  record.Parse(line.c_str(), line.size());
  if (record.HasParseError() || !record.IsObject()) throw std::logic_error("zq-detect wrote a record that is not JSON");
  auto &alloc = record.GetAllocator();
  const std::string wallclock = wallclockNow();
  record.AddMember("camera", rapidjson::Value(camera.c_str(), alloc), alloc);
  record.AddMember("type", rapidjson::Value(incident.state == ZQ_EVENTS_STATE_OPENED ? "new" : "end"), alloc);
  if (!reason.empty()) record.AddMember("reason", rapidjson::Value(reason.c_str(), alloc), alloc);
  record.AddMember("wallclock", rapidjson::Value(wallclock.c_str(), alloc), alloc);
  rapidjson::StringBuffer buffer;
  Json json(buffer);
  json.SetMaxDecimalPlaces(6);
  record.Accept(json);
  return buffer.GetString();
}

std::string statusPayload(const std::string &camera, const std::string &status, const std::string &reason,
                          double retry_in) {
  rapidjson::StringBuffer buffer;
  Json json(buffer);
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
  json.Double(std::round(time * 1000.0) / 1000.0);
  json.Key("dbfs");
  json.Double(std::round(dbfs * 100.0) / 100.0);
  json.Key("wallclock");
  jsonString(json, wallclockNow());
  json.EndObject();
  return buffer.GetString();
}

}  // namespace zq_watch
