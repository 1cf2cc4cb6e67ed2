/*
 * Makes arbitrary text fit for single-line output and writes it with error checking. validUtf8
 * replaces each byte that does not start a well-formed UTF-8 sequence with U+FFFD; printableText
 * runs that first and then escapes control characters, so a file name or label cannot break a
 * record line. writeOutput writes and flushes each piece, throwing OutputError with the stream
 * name and system error text; finishOutput does a final flush and checks the stream's error flag.
 */
#include "output_text.h"

#include <cerrno>
#include <cstring>

namespace zq_detect {

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at text[i], or 0 when the byte
// there does not start one.
size_t sequenceLength(const std::string &text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 would only form overlong two-byte sequences, 0x80..0xBF are continuation bytes and
  // F5..FF lie past U+10FFFF, so all of these return 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of text is rejected; its bytes are then replaced one by one, so
  // a trailing E2 82 becomes two U+FFFD.
  if (i + length > text.size()) return 0;
  // The second byte's range is narrowed per lead byte, e.g. E0 80 80 fails because low is A0.
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

[[noreturn]] void throwWriteError(const char *p_name, int error_number) {
  throw OutputError(std::string("cannot write to ") + p_name + ": " +
                    (error_number != 0 ? std::strerror(error_number) : "write failed"));
}

}  // namespace

std::string validUtf8(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = sequenceLength(text, i);
    if (length == 0) {
      out += kReplacement;
      // Skips a single byte and resynchronises at the next one, so an invalid run yields one
      // replacement per bad byte.
      ++i;
    } else {
      out.append(text, i, length);
      i += length;
    }
  }
  return out;
}

std::string printableText(const std::string &text) {
  const std::string valid = validUtf8(text);
  std::string out;
  out.reserve(valid.size());
  // Works on bytes of valid UTF-8: control characters are all below 0x80 and bytes of multibyte
  // sequences all at or above it, so escaping never splits a character. Byte 0x1B becomes the four
  // characters \x1B.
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
  // Cleared so a stale errno is not reported; if the failure sets none, the message says "write
  // failed".
  errno = 0;
  // Flushing after every record makes live output appear at once and ties an error to the record
  // that caused it.
  if (std::fwrite(text.data(), 1, text.size(), p_out) != text.size() || std::fflush(p_out) != 0) {
    throwWriteError(p_name, errno);
  }
}

void finishOutput(std::FILE *p_out, const char *p_name) {
  errno = 0;
  // ferror also catches an error left by an earlier write that this flush no longer reports.
  if (std::fflush(p_out) != 0 || std::ferror(p_out)) throwWriteError(p_name, errno);
}

}  // namespace zq_detect
