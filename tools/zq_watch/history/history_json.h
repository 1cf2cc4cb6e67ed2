// The texts the web server answers with: the JSON API's cameras and
// incidents, and /metrics in Prometheus' text format.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_JSON_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_JSON_H_

#include <string>
#include <vector>

#include "event_store.h"
#include "history.h"

namespace zq_watch {

// {"cameras":[{"name","status","reason","reconnects","level_dbfs","audio_seconds","analyses","open"}...]}
std::string camerasJson(const std::vector<CameraState> &cameras);

// {"events":[{"id","camera","label","kind","start","end","duration","peak_confidence","peak_dbfs",
// "reason","clip","clip_url"}...]}, newest first as given; start and end in
// ISO 8601 UTC; clip_url null when the clip file is not (or no longer) there.
std::string eventsJson(const std::vector<StoredIncident> &events);

// {"error": text}.
std::string errorJson(const std::string &text);

// Prometheus' text exposition format (version 0.0.4).
std::string metricsText(const std::vector<CameraState> &cameras, const MqttCounters &mqtt, double cpu_seconds);

// "2026-01-31T12:34:56.789Z" for seconds since 1970.
std::string isoTime(double unix_seconds);

// Reads a time given to the API: seconds since 1970, or ISO 8601 UTC
// ("2026-01-31T12:34:56Z", fraction optional). False for anything else.
bool parseApiTime(const std::string &text, double *p_seconds);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_JSON_H_
