/*
 * Builds the two texts an Exception carries: a short message, formatted from the caller's
 * printf-style format or defaulted from the status name, and a one-line description of status,
 * code and location that embeds the message and then any inner exception's description. Both are
 * written through FixedTextWriter into fixed arrays, so long input is cut instead of overflowing,
 * and every step is noexcept. QualifiedName cuts a compiler's pretty function signature down to
 * the qualified name.
 */
#include "zq_core/zq_exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zq {

namespace {

// Appends to a fixed, NUL-terminated array. A write that does not fit is cut
// so the array holds capacity - 1 characters; once full nothing changes.
class FixedTextWriter {
 public:
  // Starts at the current strlen of the array, so the array must already be NUL-terminated; the
  // Exception constructor zeroes its arrays first for this.
  FixedTextWriter(char *p_array, size_t capacity) noexcept
      : m_array(p_array), m_capacity(capacity), m_length(std::strlen(p_array)) {}

  // vsnprintf writes at most the remaining space including the NUL but returns the untruncated
  // length, so the length is clamped to capacity - 1; for example 2000 characters into an empty
  // 1024-byte array leave length 1023. On a negative return the terminator is restored in case
  // partial output was left.
  void vprintf(const char *p_format, va_list args) noexcept {
    if (m_length + 1 >= m_capacity) return;
    int written = std::vsnprintf(m_array + m_length, m_capacity - m_length, p_format, args);
    if (written < 0) {
      m_array[m_length] = '\0';
      return;
    }
    size_t room = m_capacity - m_length - 1;
    m_length += static_cast<size_t>(written) < room ? static_cast<size_t>(written) : room;
  }

  void printf(const char *p_format, ...) noexcept {
    va_list args;
    va_start(args, p_format);
    vprintf(p_format, args);
    va_end(args);
  }

  // strnlen bounded by the room keeps an over-long text from being scanned past what fits, and the
  // NUL is set by hand because memcpy copies none.
  void append(const char *p_text) noexcept {
    if (m_length + 1 >= m_capacity) return;
    size_t room = m_capacity - m_length - 1;
    size_t length = strnlen(p_text, room);
    std::memcpy(m_array + m_length, p_text, length);
    m_length += length;
    m_array[m_length] = '\0';
  }

 private:
  char *m_array;
  size_t m_capacity;
  size_t m_length;
};

}  // namespace

// A code's position in the table is its value, so entries must stay in code order; codes below 0
// or from 30 up get "UNKNOWN".
const char *statusName(int32_t code) noexcept {
  static const char *const kNames[] = {
      "ZQ_STATUS_OK",
      "ZQ_STATUS_UNKNOWN",
      "ZQ_STATUS_ASSERTION",
      "ZQ_STATUS_STD_EXCEPTION",
      "ZQ_STATUS_NULL",
      "ZQ_STATUS_OUT_OF_RANGE",
      "ZQ_STATUS_INVALID_ARGUMENT",
      "ZQ_STATUS_UNINITIALIZED",
      "ZQ_STATUS_UNSUPPORTED",
      "ZQ_STATUS_INCOMPATIBLE",
      "ZQ_STATUS_ALREADY",
      "ZQ_STATUS_INVALID_OPERATION",
      "ZQ_STATUS_OPERATION_ERROR",
      "ZQ_STATUS_TIMEOUT",
      "ZQ_STATUS_NO_DATA",
      "ZQ_STATUS_CORRUPTED",
      "ZQ_STATUS_NOT_POWER_OF_TWO",
      "ZQ_STATUS_NOT_ALIGNED",
      "ZQ_STATUS_OUT_OF_MEMORY",
      "ZQ_STATUS_CAPACITY_EXCEEDED",
      "ZQ_STATUS_OPEN_ERROR",
      "ZQ_STATUS_READ_ERROR",
      "ZQ_STATUS_WRITE_ERROR",
      "ZQ_STATUS_SEEK_ERROR",
      "ZQ_STATUS_NOT_OPENED",
      "ZQ_STATUS_PARSE_ERROR",
      "ZQ_STATUS_SERIALIZE_ERROR",
      "ZQ_STATUS_DECODE_ERROR",
      "ZQ_STATUS_ENCODE_ERROR",
      "ZQ_STATUS_SYSTEM_ERROR",
  };
  if (code < 0 || code >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) {
    return "UNKNOWN";
  }
  return kNames[code];
}

// The message is written first because every description form embeds it; the form is chosen by
// which of function and file are non-null, empty strings counting as given.
Exception::Exception(const Exception *p_inner, int32_t code, const char *p_function,
                     const char *p_file, int32_t line, const char *p_format, ...) noexcept
    : m_code(code) {
  std::memset(m_message, 0, sizeof m_message);
  std::memset(m_description, 0, sizeof m_description);
  const char *p_name = statusName(code);

  FixedTextWriter message(m_message, sizeof m_message);
  if (p_format != nullptr) {
    va_list args;
    va_start(args, p_format);
    message.vprintf(p_format, args);
    va_end(args);
  } else {
    message.printf("Exception %s (code %d)", p_name, code);
  }

  FixedTextWriter description(m_description, sizeof m_description);
  if (p_function != nullptr && p_file != nullptr) {
    description.printf("Exception %s (code %d) in function %s, file %s line %d, message %s\n",
                       p_name, code, p_function, p_file, line, m_message);
  } else if (p_function != nullptr) {
    description.printf("Exception %s (code %d) in function %s, message: %s\n", p_name, code,
                       p_function, m_message);
  } else if (p_file != nullptr) {
    description.printf("Exception %s (code %d) in file %s line %d, message: %s\n", p_name, code,
                       p_file, line, m_message);
  } else {
    description.printf("Exception %s (code %d) in unspecified location, message: %s\n", p_name,
                       code, m_message);
  }
  // The inner description follows this one's trailing line feed, so chained exceptions read one
  // line each, outermost first; whatever does not fit is dropped.
  if (p_inner != nullptr) description.append(p_inner->description());
}

namespace detail {

// For example "void zq::Tensor::reuse(const zq::TensorLayout&)" gives "zq::Tensor::reuse": the
// first scan finds the parameter list's '(', the second walks back to the space after "void". A
// null input leaves an empty text.
QualifiedName::QualifiedName(const char *p_pretty) noexcept {
  text[0] = '\0';
  if (p_pretty == nullptr) return;
  const size_t length = std::strlen(p_pretty);
  // Find the '(' that opens the parameter list: at template depth 0, not the
  // "()" of operator() and not "(anonymous namespace)".
  size_t open = length;
  int depth = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = p_pretty[i];
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth > 0) --depth;
    } else if (c == '(' && depth == 0) {
      if (std::strncmp(p_pretty + i, "(anonymous namespace)", 21) == 0) {
        // Moves i to the ')' of the 21-character marker; the loop's ++i then steps past it.
        i += 20;
        continue;
      }
      if (i >= 8 && std::strncmp(p_pretty + i - 8, "operator", 8) == 0 &&
          std::strncmp(p_pretty + i, "()", 2) == 0) {
        // Skips the '(' of "()" so the next '(' found opens the parameter list.
        ++i;
        continue;
      }
      open = i;
      break;
    }
  }
  // The name starts after the last space at depth 0 before the parameter
  // list (the end of the return type), if any.
  size_t start = 0;
  depth = 0;
  // Walking backwards, '>' opens a template level, so the space inside "StaticVector<T, N>" is
  // passed over.
  for (size_t i = open; i > 0; --i) {
    char c = p_pretty[i - 1];
    if (c == '>') {
      ++depth;
    } else if (c == '<') {
      if (depth > 0) --depth;
    } else if (c == ' ' && depth == 0) {
      // "operator new" and friends keep their space.
      if (i >= 9 && std::strncmp(p_pretty + i - 9, "operator ", 9) == 0) continue;
      if (i >= 11 && std::strncmp(p_pretty + i - 11, "(anonymous ", 11) == 0) continue;
      start = i;
      break;
    }
  }
  // With no '(' found, open stays at length and everything after the last space is kept; names
  // longer than text are cut to leave room for its terminator.
  size_t count = open - start;
  if (count >= sizeof text) count = sizeof text - 1;
  std::memcpy(text, p_pretty + start, count);
  text[count] = '\0';
}

}  // namespace detail

}  // namespace zq
