// Text into a C caller's buffer, as every zqEvents_* function with an
// output buffer promises: cut to fit and NUL-terminated.
#ifndef ZQ_LIB_ZQ_EVENTS_ZQ_API_TEXT_H_
#define ZQ_LIB_ZQ_EVENTS_ZQ_API_TEXT_H_

#include <cstdint>
#include <string>

namespace zq_events {

// Nothing is written when p_out is null or size < 1.
void copyText(const std::string &text, char *p_out, int32_t size);

}  // namespace zq_events

#endif  // ZQ_LIB_ZQ_EVENTS_ZQ_API_TEXT_H_
