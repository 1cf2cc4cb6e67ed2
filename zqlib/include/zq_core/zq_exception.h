// zq::Exception: the one way failures are reported below the exported API.
// It carries a status code, the throwing function, its file and line and a
// printf-style message, all in fixed arrays: building one never allocates.
#ifndef ZQ_CORE_ZQ_EXCEPTION_H_
#define ZQ_CORE_ZQ_EXCEPTION_H_

#include <cstdint>
#include <exception>

#include "zq_core/zq_status.h"

// Marks argument f of a function as a printf format for the arguments from a
// on, so the compiler checks calls. MinGW's C++ library formats with its own
// C99 printf (%zu, %lld), not with msvcrt's.
#if defined(__MINGW32__)
#define ZQ_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__GNUC__)
#define ZQ_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define ZQ_PRINTF_FORMAT(f, a)
#endif

namespace zq {

class Exception : public std::exception {
 public:
  static constexpr int kMessageCapacity = 1024;
  static constexpr int kDescriptionCapacity = 4096;

  // p_inner may be null; when given, its description is appended to this one.
  // p_function and p_file may be null (an empty string counts as given) and
  // select the shorter description formats. A null p_format yields the
  // message "Exception <name> (code <code>)". Texts that do not fit are cut
  // at capacity minus one. Never throws.
  Exception(const Exception *p_inner, int32_t code, const char *p_function, const char *p_file,
            int32_t line, const char *p_format, ...) noexcept ZQ_PRINTF_FORMAT(7, 8);

  Exception(const Exception &) noexcept = default;
  Exception &operator=(const Exception &) noexcept = default;
  ~Exception() override = default;

  // The short message (the caller's formatted text).
  const char *what() const noexcept override { return m_message; }
  int32_t code() const noexcept { return m_code; }
  // Code, location and message, then the descriptions of chained exceptions.
  const char *description() const noexcept { return m_description; }

 private:
  int32_t m_code;
  char m_message[kMessageCapacity];
  char m_description[kDescriptionCapacity];
};

}  // namespace zq

#if defined(_MSC_VER)
#define ZQ_FUNCTION_NAME __FUNCTION__
#else
// GCC's __PRETTY_FUNCTION__ carries the signature; the qualified name is cut
// out of it so messages read "zq::Tensor::reuse".
#define ZQ_FUNCTION_NAME ::zq::detail::QualifiedName(__PRETTY_FUNCTION__).text
#endif

namespace zq {
namespace detail {
// Turns "void zq::Tensor::reuse(const zq::TensorLayout&, ...)" into "zq::Tensor::reuse".
struct QualifiedName {
  explicit QualifiedName(const char *p_pretty) noexcept;
  char text[256];
};
}  // namespace detail
}  // namespace zq

// Throws zq::Exception with the current function, file and line.
#define ZQ_THROW(code, ...) \
  throw ::zq::Exception(nullptr, (code), ZQ_FUNCTION_NAME, __FILE__, __LINE__, __VA_ARGS__)

// Active in every build: a false condition throws ZQ_STATUS_ASSERTION with
// "Assertion failed: <condition text>".
#define ZQ_ASSERT(condition)                                                              \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      throw ::zq::Exception(nullptr, ::zq::ZQ_STATUS_ASSERTION, ZQ_FUNCTION_NAME, __FILE__, \
                            __LINE__, "Assertion failed: %s", #condition);                \
    }                                                                                     \
  } while (0)

// ZQ_ASSERT with an explicit function name, for throw sites whose reported
// name must not depend on how the compiler spells the enclosing function
// (templates, operators).
#define ZQ_ASSERT_IN(p_function, condition)                                                \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      throw ::zq::Exception(nullptr, ::zq::ZQ_STATUS_ASSERTION, (p_function), __FILE__,      \
                            __LINE__, "Assertion failed: %s", #condition);                \
    }                                                                                     \
  } while (0)

#endif  // ZQ_CORE_ZQ_EXCEPTION_H_
