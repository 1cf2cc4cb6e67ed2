/*
 * Makes text printable on one line and turns failed stdio writes into OutputError exceptions. Each
 * exception names the output and the reason errno gave.
 */
#include "output_text.h"

#include <cerrno>
#include <cstring>

#include "zq_text.h"

namespace zq_detect {

namespace {

[[noreturn]] void throwWriteError(const char *p_name, int error_number) {
  // When errno was left at 0, a fixed reason is used instead of strerror(0).
  throw OutputError(std::string("cannot write to ") + p_name + ": " +
                    (error_number != 0 ? std::strerror(error_number) : "write failed"));
}

}  // namespace

std::string validUtf8(const std::string &text) { return zq_events::validUtf8(text); }

std::string printableText(const std::string &text) {
  const std::string valid = validUtf8(text);
  std::string out;
  out.reserve(valid.size());
  // Bytes of 0x80 and above pass unchanged after validUtf8, so only ASCII control bytes are
  // escaped; for example, 0x1B becomes "\x1B".
  for (char c : valid) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (u < 0x20 || u == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

void writeOutput(std::FILE *p_out, const std::string &text, const char *p_name) {
  // errno is reset so that a value left over from an earlier call is not reported as this
  // failure's reason.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), p_out) != text.size() || std::fflush(p_out) != 0) {
    throwWriteError(p_name, errno);
  }
}

void finishOutput(std::FILE *p_out, const char *p_name) {
  errno = 0;
  // ferror also reports a failure in an earlier write to the stream that was not made through
  // writeOutput.
  if (std::fflush(p_out) != 0 || std::ferror(p_out)) throwWriteError(p_name, errno);
}

}  // namespace zq_detect
