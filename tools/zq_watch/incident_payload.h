// The JSON payloads zq-watch publishes: an incident is zq-detect's incident
// record (written by zq-detect's own record writer, so a camera reports
// exactly what zq-detect prints for the same audio) with the camera, the
// message type, the reason an incident was cut short and the wall-clock time
// added; status and sound-level payloads beside it.
#ifndef ZQ_TOOLS_ZQ_WATCH_INCIDENT_PAYLOAD_H_
#define ZQ_TOOLS_ZQ_WATCH_INCIDENT_PAYLOAD_H_

#include <chrono>
#include <string>

#include "zq_events.h"

namespace zq_watch {

// One JSON object without a newline. "file" and "camera" are the camera's
// name; "type" is "new" for an opened incident, else "end"; "reason" is
// present when reason is not empty (the incident was closed early: "source
// lost", "discontinuity", "shutdown", "removed", "reconfigured");
// "start_time" and "end_time" are the wall-clock times of the incident's
// first and last audio, "wallclock" the time of the call (ISO 8601 UTC);
// "clip" is the incident's clip path when clip is not empty.
std::string incidentPayload(const std::string &camera, const zqEventsIncident &incident, const std::string &reason,
                            std::chrono::system_clock::time_point start_time,
                            std::chrono::system_clock::time_point end_time, const std::string &clip = "");

// {"record":"status","camera":...,"status":...,"reason":...,"retry_in":...,
// "wallclock":...}; reason omitted when empty, retry_in when negative.
std::string statusPayload(const std::string &camera, const std::string &status, const std::string &reason,
                          double retry_in);

// {"record":"level","camera":...,"time":...,"dbfs":...,"wallclock":...}:
// the mean level of the interval of stream time ending at time (seconds).
std::string levelPayload(const std::string &camera, double time, double dbfs);

// The current UTC time as "2026-01-31T12:34:56.789Z".
std::string wallclockNow();

// A time in that form.
std::string isoUtc(std::chrono::system_clock::time_point time);

// The same for a count of milliseconds since 1970 (negative before it).
std::string isoUtcMillis(long long millis_since_1970);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_INCIDENT_PAYLOAD_H_
