// The C interface of libzq_events.so over the C++ library: argument checks,
// copies into caller buffers, and no exception leaving a function.
#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_api_text.h"
#include "zq_event_levels.h"
#include "zq_events.h"
#include "zq_incident_merger.h"
#include "zq_incident_record.h"
#include "zq_settings.h"
#include "zq_model_streams.h"
#include "zq_thresholds.h"

namespace zq_events {

// Copies text into a buffer of size bytes, cut to size - 1 bytes and NUL-terminated; a null buffer
// or a size of 0 or less is left alone. "siren" into 4 bytes gives min(5, 3) = 3 bytes, "sir",
// then the NUL.
void copyText(const std::string &text, char *p_out, int32_t size) {
  if (p_out == nullptr || size <= 0) return;
  const size_t n = std::min(text.size(), static_cast<size_t>(size) - 1);
  std::memcpy(p_out, text.data(), n);
  p_out[n] = '\0';
}

}  // namespace zq_events

// The C handle. Incidents the merger completes wait here behind older ones until a caller's buffer
// has room, so they come out in the merger's order however small the buffer.
struct zqEventsMerger {
  explicit zqEventsMerger(const zq_events::MergerConfig &config) : merger(config) {}
  zq_events::IncidentMerger merger;
  std::deque<zqEventsIncident> waiting;  // completed, not yet handed out
};

namespace {

using zq_events::copyText;

// strnlen bounded at ZQ_EVENTS_LABEL_SIZE - 1 cuts a name whose array holds no NUL instead of
// reading past it.
zq_events::ClassLabels toClassLabels(const zqEventsLabels &labels) {
  zq_events::ClassLabels out;
  for (size_t i = 0; i < zq_events::kLabelCount; ++i) {
    out[i] = std::string(labels.names[i], strnlen(labels.names[i], ZQ_EVENTS_LABEL_SIZE - 1));
  }
  return out;
}

// Zeroes the struct first so every byte after each name's NUL is zero.
void fromClassLabels(const zq_events::ClassLabels &labels, zqEventsLabels *p_out) {
  std::memset(p_out, 0, sizeof *p_out);
  for (size_t i = 0; i < zq_events::kLabelCount; ++i) copyText(labels[i], p_out->names[i], ZQ_EVENTS_LABEL_SIZE);
}

// Appends this call's incidents behind the waiting ones, then moves up to capacity of them from
// the front. With one waiting, two fresh and capacity 1, p_out gets the older one, *p_count is 1
// and two stay for later calls.
int32_t handOut(zqEventsMerger *p_merger, const std::vector<zqEventsIncident> &fresh, zqEventsIncident *p_out,
                int32_t capacity, int32_t *p_count) {
  p_merger->waiting.insert(p_merger->waiting.end(), fresh.begin(), fresh.end());
  int32_t count = 0;
  while (count < capacity && !p_merger->waiting.empty()) {
    p_out[count++] = p_merger->waiting.front();
    p_merger->waiting.pop_front();
  }
  *p_count = count;
  return ZQ_EVENTS_OK;
}

// Runs body, which returns a ZQ_EVENTS_* code, so that no exception leaves the
// C interface: an exception becomes ZQ_EVENTS_ERROR with its text in p_error.
template <typename Body>
int32_t reportingErrors(char *p_error, int32_t error_size, Body body) {
  try {
    return body();
  } catch (const std::exception &e) {
    copyText(e.what(), p_error, error_size);
    return ZQ_EVENTS_ERROR;
  } catch (...) {
    copyText("out of memory", p_error, error_size);
    return ZQ_EVENTS_ERROR;
  }
}

// A null folder means the default model folder; each reading function reads the container anew.
zq_events::ModelDescription describeIn(const char *p_model_folder) {
  const std::string folder = p_model_folder != nullptr ? std::string(p_model_folder) : zq_events::defaultModelFolder();
  return zq_events::describeModel(zq_events::containerPathIn(folder));
}

// Read and absent streams give ZQ_EVENTS_OK and ZQ_EVENTS_ABSENT with the error buffer emptied, so
// no stale text remains; any other status gives ZQ_EVENTS_ERROR with the stream's problem.
template <typename T>
int32_t statusCode(const zq_events::StreamValue<T> &part, char *p_error, int32_t error_size) {
  switch (part.status) {
    case zq_events::StreamStatus::kRead:
      copyText("", p_error, error_size);
      return ZQ_EVENTS_OK;
    case zq_events::StreamStatus::kAbsent:
      copyText("", p_error, error_size);
      return ZQ_EVENTS_ABSENT;
    default:
      copyText(part.problem, p_error, error_size);
      return ZQ_EVENTS_ERROR;
  }
}

}  // namespace

extern "C" {

// A negative merge gap picks the setting's default; a NaN gap is not below 0, so it passes through
// and the merger refuses it. Null labels keep MergerConfig's own. Any exception, such as the
// merger refusing a frame length of 0, gives null.
ZQ_EVENTS_API zqEventsMerger *zqEvents_MergerCreate(const zqEventsMergerConfig *p_config) {
  if (p_config == nullptr) return nullptr;
  try {
    zq_events::MergerConfig config;
    config.sampleRate = p_config->sampleRate;
    config.frameSamples = p_config->frameSamples;
    config.mergeGap = p_config->mergeGap < 0.0 ? zq_events::mergeGapSetting().defaultValue : p_config->mergeGap;
    config.reportOpened = p_config->reportOpened != 0;
    if (p_config->labels != nullptr) config.labels = toClassLabels(*p_config->labels);
    return new zqEventsMerger(config);
  } catch (...) {
    return nullptr;
  }
}

// capacity must be at least 1 and frame_flags may carry no bit but ZQ_EVENTS_FRAME_PADDING, so
// flags 4 are refused. The merger's std::invalid_argument, as for an index out of order or past
// the maximum, maps to ZQ_EVENTS_INVALID_ARGUMENT. *p_count is written only on ZQ_EVENTS_OK.
ZQ_EVENTS_API int32_t zqEvents_MergerPush(zqEventsMerger *p_merger, int64_t frame_index,
                                          const zqAudioResult *p_result, float frame_rms, int32_t frame_flags,
                                          zqEventsIncident *p_out, int32_t capacity, int32_t *p_count) {
  if (p_merger == nullptr || p_result == nullptr || p_out == nullptr || p_count == nullptr || capacity < 1 ||
      (frame_flags & ~ZQ_EVENTS_FRAME_PADDING) != 0) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  try {
    std::vector<zqEventsIncident> fresh;
    p_merger->merger.push(frame_index, *p_result, frame_rms, (frame_flags & ZQ_EVENTS_FRAME_PADDING) != 0, &fresh);
    return handOut(p_merger, fresh, p_out, capacity, p_count);
  } catch (const std::invalid_argument &) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  } catch (...) {
    return ZQ_EVENTS_ERROR;
  }
}

// Completes what the merger holds and queues it as a push does; a caller with a small buffer
// repeats the call until *p_count is 0.
ZQ_EVENTS_API int32_t zqEvents_MergerFlush(zqEventsMerger *p_merger, zqEventsIncident *p_out, int32_t capacity,
                                           int32_t *p_count) {
  if (p_merger == nullptr || p_out == nullptr || p_count == nullptr || capacity < 1) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  try {
    std::vector<zqEventsIncident> fresh;
    p_merger->merger.flush(&fresh);
    return handOut(p_merger, fresh, p_out, capacity, p_count);
  } catch (...) {
    return ZQ_EVENTS_ERROR;
  }
}

ZQ_EVENTS_API void zqEvents_MergerRelease(zqEventsMerger *p_merger) { delete p_merger; }

ZQ_EVENTS_API float zqEvents_RmsToDbfs(float rms) { return zq_events::rmsToDbfs(rms); }

ZQ_EVENTS_API float zqEvents_DbfsToRms(float dbfs) { return zq_events::dbfsToRms(dbfs); }

ZQ_EVENTS_API int32_t zqEvents_DefaultLabels(zqEventsLabels *p_labels) {
  if (p_labels == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  try {
    fromClassLabels(zq_events::defaultLabels(), p_labels);
    return ZQ_EVENTS_OK;
  } catch (...) {
    return ZQ_EVENTS_ERROR;
  }
}

// p_thresholds holds kClassCount values, class 1 at index 0. They are the starting values, so
// classes the text leaves out keep theirs, and they are written back only when the text is
// accepted; the parse works on a copy for that reason.
ZQ_EVENTS_API int32_t zqEvents_ParseThresholds(const char *p_text, const zqEventsLabels *p_labels,
                                               float *p_thresholds, char *p_note, int32_t note_size,
                                               char *p_error, int32_t error_size) {
  if (p_text == nullptr || p_thresholds == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  return reportingErrors(p_error, error_size, [&]() -> int32_t {
    const zq_events::ClassLabels labels = p_labels != nullptr ? toClassLabels(*p_labels) : zq_events::defaultLabels();
    zq_events::Thresholds values;
    std::copy(p_thresholds, p_thresholds + zq_events::kClassCount, values.begin());
    std::string note;
    const std::string problem = zq_events::parseThresholds(p_text, labels, &values, &note);
    // Both buffers are rewritten on every parse, emptied when there is nothing to say.
    copyText(problem, p_error, error_size);
    copyText(note, p_note, note_size);
    if (!problem.empty()) return ZQ_EVENTS_ERROR;
    std::copy(values.begin(), values.end(), p_thresholds);
    return ZQ_EVENTS_OK;
  });
}

// Names and values come as separate entries, so a label holding '=' or ',' is matched whole.
// *p_refused is -1 on every return but a refusal, which sets it to the index of the entry the
// reason names. A null name anywhere within count is refused before any work.
ZQ_EVENTS_API int32_t zqEvents_ApplyThresholdEntries(const char *const *p_names, const double *p_values,
                                                     int32_t count, const zqEventsLabels *p_labels,
                                                     float *p_thresholds, int32_t *p_refused, char *p_note,
                                                     int32_t note_size, char *p_error, int32_t error_size) {
  if (p_refused != nullptr) *p_refused = -1;
  if (p_thresholds == nullptr || count < 0 || (count > 0 && (p_names == nullptr || p_values == nullptr))) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  for (int32_t k = 0; k < count; ++k) {
    if (p_names[k] == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  return reportingErrors(p_error, error_size, [&]() -> int32_t {
    const zq_events::ClassLabels labels = p_labels != nullptr ? toClassLabels(*p_labels) : zq_events::defaultLabels();
    std::vector<zq_events::ThresholdEntry> entries(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) entries[static_cast<size_t>(k)] = {p_names[k], p_values[k]};
    zq_events::Thresholds values;
    std::copy(p_thresholds, p_thresholds + zq_events::kClassCount, values.begin());
    std::string note;
    size_t refused = 0;
    const std::string problem = zq_events::applyThresholdEntries(entries, labels, &values, &note, &refused);
    copyText(problem, p_error, error_size);
    copyText(note, p_note, note_size);
    if (!problem.empty()) {
      if (p_refused != nullptr) *p_refused = static_cast<int32_t>(refused);
      return ZQ_EVENTS_ERROR;
    }
    std::copy(values.begin(), values.end(), p_thresholds);
    return ZQ_EVENTS_OK;
  });
}

// Labels are written for a read, absent or broken stream, the defaults when the stream gave none;
// a std::exception writes the defaults as well.
ZQ_EVENTS_API int32_t zqEvents_ReadLabels(const char *p_model_folder, zqEventsLabels *p_labels, char *p_error,
                                          int32_t error_size) {
  if (p_labels == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  try {
    const zq_events::ModelDescription model = describeIn(p_model_folder);
    fromClassLabels(model.labels.value, p_labels);
    return statusCode(model.labels, p_error, error_size);
  } catch (const std::exception &e) {
    fromClassLabels(zq_events::defaultLabels(), p_labels);
    copyText(e.what(), p_error, error_size);
    return ZQ_EVENTS_ERROR;
  } catch (...) {
    copyText("out of memory", p_error, error_size);
    return ZQ_EVENTS_ERROR;
  }
}

// The ModelInfo defaults are written first, so they stay if describing the model throws.
ZQ_EVENTS_API int32_t zqEvents_ReadModelInfo(const char *p_model_folder, int32_t *p_sample_rate,
                                             int32_t *p_frame_ms, char *p_error, int32_t error_size) {
  if (p_sample_rate == nullptr || p_frame_ms == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  const zq_events::ModelInfo defaults;
  *p_sample_rate = defaults.sampleRate;
  *p_frame_ms = defaults.frameMs;
  return reportingErrors(p_error, error_size, [&]() -> int32_t {
    const zq_events::ModelDescription model = describeIn(p_model_folder);
    *p_sample_rate = model.info.value.sampleRate;
    *p_frame_ms = model.info.value.frameMs;
    return statusCode(model.info, p_error, error_size);
  });
}

// Each slot starts at kEngineDefaultThreshold for the same reason.
ZQ_EVENTS_API int32_t zqEvents_ReadRecommendedThresholds(const char *p_model_folder, float *p_thresholds,
                                                         char *p_error, int32_t error_size) {
  if (p_thresholds == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  std::fill(p_thresholds, p_thresholds + zq_events::kClassCount, zq_events::kEngineDefaultThreshold);
  return reportingErrors(p_error, error_size, [&]() -> int32_t {
    const zq_events::ModelDescription model = describeIn(p_model_folder);
    std::copy(model.thresholds.value.begin(), model.thresholds.value.end(), p_thresholds);
    return statusCode(model.thresholds, p_error, error_size);
  });
}

}  // extern "C"

namespace {

// Copies a record line into the caller's buffer as the record functions
// promise: cut to fit, NUL-terminated, the full length returned.
int32_t lineOut(const std::string &line, char *p_out, int32_t out_size) {
  // Returns the full length, capped at INT32_MAX, however much fitted: a 300-byte line into 256
  // bytes copies 255 plus the NUL and returns 300, so the caller retries with 301. Null and 0 only
  // measure.
  if (p_out != nullptr && out_size > 0) copyText(line, p_out, out_size);
  return static_cast<int32_t>(std::min<size_t>(line.size(), INT32_MAX));
}

}  // namespace

extern "C" {

// p_extra holds key and value pointers up to a null key; a null value gives an empty value and
// ends the list, so {"a", "1", "b", NULL} gives (a, 1) and (b, ""). Bad arguments or an exception
// give -1.
ZQ_EVENTS_API int32_t zqEvents_IncidentJson(const char *p_file, const zqEventsIncident *p_incident,
                                            const char *const *p_extra, char *p_out, int32_t out_size) {
  if (p_file == nullptr || p_incident == nullptr || (p_out == nullptr && out_size > 0)) return -1;
  try {
    std::vector<std::pair<std::string, std::string>> extra;
    for (const char *const *p = p_extra; p != nullptr && p[0] != nullptr; p += 2) {
      extra.emplace_back(p[0], p[1] != nullptr ? p[1] : "");
      if (p[1] == nullptr) break;
    }
    return lineOut(zq_events::incidentJsonLine(p_file, *p_incident, extra), p_out, out_size);
  } catch (...) {
    return -1;
  }
}

// labels and labelCounts run in parallel for labelCount entries; a null label skips its count and
// repeated labels add up: "dog" twice with 2 and 3 records 5.
ZQ_EVENTS_API int32_t zqEvents_SummaryJson(const zqEventsSummary *p_summary, char *p_out, int32_t out_size) {
  if (p_summary == nullptr || p_summary->file == nullptr || (p_out == nullptr && out_size > 0) ||
      p_summary->labelCount < 0 ||
      (p_summary->labelCount > 0 && (p_summary->labels == nullptr || p_summary->labelCounts == nullptr))) {
    return -1;
  }
  try {
    zq_events::SummaryRecord s;
    s.file = p_summary->file;
    s.durationSeconds = p_summary->duration;
    s.frames = p_summary->frames;
    s.analyses = p_summary->analyses;
    s.endOfInputAnalysis = p_summary->endOfInputAnalysis != 0;
    s.failedFrames = p_summary->failedFrames;
    s.loudIncidents = p_summary->loudIncidents;
    s.classifiedIncidents = p_summary->classifiedIncidents;
    for (int32_t k = 0; k < p_summary->labelCount; ++k) {
      if (p_summary->labels[k] != nullptr) s.byLabel[p_summary->labels[k]] += p_summary->labelCounts[k];
    }
    return lineOut(zq_events::summaryJsonLine(s), p_out, out_size);
  } catch (...) {
    return -1;
  }
}

ZQ_EVENTS_API int32_t zqEvents_SettingCount(void) { return zq_events::settingCount(); }

ZQ_EVENTS_API const zqEventsSetting *zqEvents_SettingAt(int32_t index) { return zq_events::settingAt(index); }

ZQ_EVENTS_API const zqEventsSetting *zqEvents_FindSetting(const char *p_name) {
  return zq_events::findSetting(p_name);
}

}  // extern "C"
