// What the hosts print must stay well-formed whatever the names they are given:
// file names and labels may hold bytes that are not UTF-8 or control
// characters, and standard output may refuse writes (a full disk, a closed
// file). These helpers make text safe for each writer and turn a failed
// write into an error instead of silently lost records.
#ifndef ZQ_LIB_ZQ_HOST_OUTPUT_TEXT_H_
#define ZQ_LIB_ZQ_HOST_OUTPUT_TEXT_H_

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zq_detect {

// zq_events::validUtf8: bytes outside well-formed UTF-8 sequences become U+FFFD.
std::string validUtf8(const std::string &text);

// validUtf8(text) for one line read by a person or a line-based program:
// tab, newline and carriage return become "\t", "\n", "\r", other control
// characters (below 0x20, and 0x7F) "\xNN", so the text never breaks a line.
std::string printableText(const std::string &text);

// A write to an output that failed; what() names the output and the reason.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes text and flushes, so each record is out as soon as it is complete.
// Throws OutputError ("cannot write to <name>: <reason>") when the stream
// refuses any of it.
void writeOutput(std::FILE *p_out, const std::string &text, const char *p_name = "standard output");

// Flushes p_out and checks that no earlier write to it failed; throws
// OutputError like writeOutput otherwise.
void finishOutput(std::FILE *p_out, const char *p_name = "standard output");

}  // namespace zq_detect

#endif  // ZQ_LIB_ZQ_HOST_OUTPUT_TEXT_H_
