// The C interface of the session (zqEvents_Session*): argument checks,
// incidents handed out up to the caller's capacity, and no exception
// leaving a function.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_api_text.h"
#include "zq_events.h"
#include "zq_session.h"

// The opaque C handle wraps the C++ Session, so the constructor's exceptions reach
// zqEvents_SessionCreate, where they are translated.
struct zqEventsSession {
  explicit zqEventsSession(const zqEventsSessionConfig &config) : session(config) {}
  zq_events::Session session;
};

namespace {

using zq_events::copyText;

// A capacity of at least 1 guarantees that every successful call can hand out at least one
// incident, so repeated calls always drain the queue.
bool outputValid(const zqEventsIncident *p_out, int32_t capacity, const int32_t *p_count) {
  return p_out != nullptr && p_count != nullptr && capacity >= 1;
}

// Runs work (which appends fresh incidents), then hands out what waits.
template <typename Work>
int32_t handingOut(zqEventsSession *p_session, zqEventsIncident *p_out, int32_t capacity, int32_t *p_count,
                   Work work) {
  *p_count = 0;
  try {
    std::vector<zqEventsIncident> fresh;
    // Fresh incidents are queued behind older ones that are still waiting, so the caller receives
    // them in the order they completed, whatever the capacity.
    work(&fresh);
    auto &waiting = p_session->session.waiting;
    waiting.insert(waiting.end(), fresh.begin(), fresh.end());
    int32_t count = 0;
    // Anything beyond capacity stays in waiting and is handed out first by the next push, end of
    // input or break call.
    while (count < capacity && !waiting.empty()) {
      p_out[count++] = waiting.front();
      waiting.pop_front();
    }
    *p_count = count;
    return ZQ_EVENTS_OK;
  } catch (const std::invalid_argument &) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  } catch (...) {
    return ZQ_EVENTS_ERROR;
  }
}

}  // namespace

extern "C" {

ZQ_EVENTS_API zqEventsSession *zqEvents_SessionCreate(const zqEventsSessionConfig *p_config, int32_t *p_problem,
                                                      char *p_error, int32_t error_size) {
  int32_t problem = ZQ_EVENTS_PROBLEM_NONE;
  std::string reason;
  zqEventsSession *p_session = nullptr;
  if (p_config == nullptr) {
    problem = ZQ_EVENTS_PROBLEM_CONFIGURATION;
    reason = "no configuration was given";
  } else {
    // A Session constructor failure leaves p_session null. Each exception kind becomes a problem
    // code, and any exception that is not a std::exception is reported as out of memory.
    try {
      p_session = new zqEventsSession(*p_config);
    } catch (const zq_events::SessionRefused &refused) {
      problem = refused.problem;
      reason = refused.reason;
    } catch (const std::bad_alloc &) {
      problem = ZQ_EVENTS_PROBLEM_MEMORY;
      reason = "out of memory";
    } catch (const std::exception &e) {
      problem = ZQ_EVENTS_PROBLEM_CONFIGURATION;
      reason = e.what();
    } catch (...) {
      problem = ZQ_EVENTS_PROBLEM_MEMORY;
      reason = "out of memory";
    }
  }
  // p_problem may be null; the reason still goes to p_error through copyText.
  if (p_problem != nullptr) *p_problem = problem;
  copyText(reason, p_error, error_size);
  return p_session;
}

ZQ_EVENTS_API int32_t zqEvents_SessionPush(zqEventsSession *p_session, const int16_t *p_samples, int32_t count,
                                           zqEventsIncident *p_out, int32_t capacity, int32_t *p_count) {
  // A null sample pointer is accepted only with a count of zero, which runs no frames but still
  // hands out waiting incidents.
  if (p_session == nullptr || count < 0 || (p_samples == nullptr && count > 0) ||
      !outputValid(p_out, capacity, p_count)) {
    return ZQ_EVENTS_INVALID_ARGUMENT;
  }
  return handingOut(p_session, p_out, capacity, p_count, [&](std::vector<zqEventsIncident> *p_fresh) {
    // Zero samples skip Session::push, so an empty call cannot fail the frame-index check.
    if (count > 0) p_session->session.push(p_samples, static_cast<size_t>(count), p_fresh);
  });
}

ZQ_EVENTS_API int32_t zqEvents_SessionEndInput(zqEventsSession *p_session, zqEventsIncident *p_out,
                                               int32_t capacity, int32_t *p_count) {
  if (p_session == nullptr || !outputValid(p_out, capacity, p_count)) return ZQ_EVENTS_INVALID_ARGUMENT;
  // Callers repeat this call until the count is zero to collect everything that waits. Repeating
  // it adds no padding.
  return handingOut(p_session, p_out, capacity, p_count,
                    [&](std::vector<zqEventsIncident> *p_fresh) { p_session->session.endInput(p_fresh); });
}

ZQ_EVENTS_API int32_t zqEvents_SessionBreak(zqEventsSession *p_session, zqEventsIncident *p_out, int32_t capacity,
                                            int32_t *p_count) {
  if (p_session == nullptr || !outputValid(p_out, capacity, p_count)) return ZQ_EVENTS_INVALID_ARGUMENT;
  return handingOut(p_session, p_out, capacity, p_count,
                    [&](std::vector<zqEventsIncident> *p_fresh) { p_session->session.breakStream(p_fresh); });
}

ZQ_EVENTS_API int32_t zqEvents_SessionSeek(zqEventsSession *p_session, int64_t next_index) {
  // Seek's refusal, whether from an open stream or an index out of range, is reported as
  // INVALID_ARGUMENT and changes nothing.
  if (p_session == nullptr || !p_session->session.seek(next_index)) return ZQ_EVENTS_INVALID_ARGUMENT;
  return ZQ_EVENTS_OK;
}

ZQ_EVENTS_API int64_t zqEvents_SessionNextIndex(const zqEventsSession *p_session) {
  // A null session gives -1 here and a frame size of 0 below, which no real session returns.
  return p_session != nullptr ? p_session->session.nextIndex() : -1;
}

ZQ_EVENTS_API int32_t zqEvents_SessionStreamOpen(const zqEventsSession *p_session) {
  return p_session != nullptr && p_session->session.streamOpen() ? 1 : 0;
}

ZQ_EVENTS_API int32_t zqEvents_SessionFrameSamples(const zqEventsSession *p_session) {
  return p_session != nullptr ? p_session->session.frameSamples() : 0;
}

ZQ_EVENTS_API int32_t zqEvents_SessionSetThresholds(zqEventsSession *p_session, const float *p_values,
                                                    const char *p_text, char *p_note, int32_t note_size,
                                                    char *p_error, int32_t error_size) {
  if (p_session == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  // The note and the error are both copied out, so a failure still carries the parser's note.
  // Allocation failures inside setThresholds become ERROR with the fixed text.
  try {
    std::string note;
    const std::string problem = p_session->session.setThresholds(p_values, p_text, &note);
    copyText(note, p_note, note_size);
    copyText(problem, p_error, error_size);
    return problem.empty() ? ZQ_EVENTS_OK : ZQ_EVENTS_ERROR;
  } catch (...) {
    copyText("out of memory", p_error, error_size);
    return ZQ_EVENTS_ERROR;
  }
}

ZQ_EVENTS_API int32_t zqEvents_SessionThresholds(const zqEventsSession *p_session, float *p_values,
                                                 int32_t *p_origin) {
  if (p_session == nullptr || p_values == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  const auto &values = p_session->session.thresholds();
  // p_values must have room for one value per class; the session's whole array is copied.
  std::copy(values.begin(), values.end(), p_values);
  if (p_origin != nullptr) *p_origin = p_session->session.thresholdsOrigin();
  return ZQ_EVENTS_OK;
}

ZQ_EVENTS_API int32_t zqEvents_SessionLabels(const zqEventsSession *p_session, zqEventsLabels *p_labels) {
  if (p_session == nullptr || p_labels == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  // Zeroing first leaves every byte after each copied label zero.
  std::memset(p_labels, 0, sizeof *p_labels);
  const auto &labels = p_session->session.labels();
  for (size_t i = 0; i < labels.size(); ++i) copyText(labels[i], p_labels->names[i], ZQ_EVENTS_LABEL_SIZE);
  return ZQ_EVENTS_OK;
}

ZQ_EVENTS_API int32_t zqEvents_SessionStats(const zqEventsSession *p_session, zqEventsSessionStats *p_stats) {
  if (p_session == nullptr || p_stats == nullptr) return ZQ_EVENTS_INVALID_ARGUMENT;
  *p_stats = p_session->session.stats();
  return ZQ_EVENTS_OK;
}

// Deleting a null pointer does nothing, which the tests rely on.
ZQ_EVENTS_API void zqEvents_SessionRelease(zqEventsSession *p_session) { delete p_session; }

}  // extern "C"
