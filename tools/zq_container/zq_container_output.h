// How zq-container writes an output file: never over one of its inputs or
// over something that is no regular file, and always through a temporary
// file beside the target that is renamed over it only once complete, so a
// failure (a full disk, a bad input) leaves an existing output as it was.
#ifndef ZQ_TOOLS_ZQ_CONTAINER_OUTPUT_H_
#define ZQ_TOOLS_ZQ_CONTAINER_OUTPUT_H_

#include <functional>
#include <string>
#include <vector>

namespace zq {
namespace cli {

// A file the command reads, and how to name it in a message ("the key
// tflite", "the container").
struct NamedInput {
  std::string what;
  std::string path;
};

// Refuses an output that is one of inputs, the same file under any spelling
// (UsageError), and an output that exists and is not a regular file
// (zq::Exception). Cheap and reads no input: a command calls it before its
// work so that such a mistake is named as such, not as whatever reading the
// output as an input would report. writeOutput applies it again.
void checkOutput(const std::string &output, const std::vector<NamedInput> &inputs);

// Writes output through write_temporary, which must write the whole content
// to the path it is given (a fresh file beside output's target): only when
// it returns is that file renamed over the target. A symbolic link output
// keeps being a link: the file it points at is replaced. Refused before
// anything is written: an output that is one of inputs, the same file under
// any spelling (UsageError); an output that exists and is not a regular
// file (zq::Exception); with create_folder false, an output whose folder does
// not exist (zq::Exception). With create_folder true the folder is created.
// The temporary file is removed on every failure; failures propagate, a
// failed rename as zq::Exception naming output and the system's reason.
void writeOutput(const std::string &output, const std::vector<NamedInput> &inputs, bool create_folder,
                 const std::function<void(const std::string &temporary)> &write_temporary);

}  // namespace cli
}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_CONTAINER_OUTPUT_H_
