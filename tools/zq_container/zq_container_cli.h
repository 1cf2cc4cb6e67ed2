// Shared pieces of the zq-container command line: exit codes, the usage
// error, the subcommands' entry points and small file helpers. Each
// subcommand lives in a source file of its own.
#ifndef ZQ_TOOLS_ZQ_CONTAINER_CLI_H_
#define ZQ_TOOLS_ZQ_CONTAINER_CLI_H_

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zq {

class Container;

namespace cli {

constexpr int kExitOk = 0;
constexpr int kExitFileError = 1;  // unreadable, unwritable or invalid files
constexpr int kExitUsage = 2;      // a command line that cannot be acted on

// A command line that cannot be acted on; main prints it with a hint to
// --help and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string &message) : std::runtime_error(message) {}
};

// Subcommands. args are the words after the subcommand's name. They print
// results on stdout and return an exit code; they throw UsageError for bad
// command lines and zq::Exception for file and format errors.
int runPack(const std::vector<std::string> &args);
int runList(const std::vector<std::string> &args);
int runExtract(const std::vector<std::string> &args);
// Loads the network as the engine does; 0 when the engine can use it, 1 otherwise.
int runVerify(const std::vector<std::string> &args);

// The usage text of one subcommand ("pack", "list", "extract"), or of the
// whole tool for an empty name.
const char *usageText(const std::string &command);

// True when args asks for help (-h or --help anywhere).
bool wantsHelp(const std::vector<std::string> &args);

// Loads the container file at path into *p_container; a failure is thrown
// as a zq::Exception whose message starts with the path, so that the user
// learns which file is broken ("FILE: Error while reading.").
void loadContainerFile(const std::string &path, Container *p_container);

// The whole content of the regular file at path, of at most max_bytes
// bytes. Throws zq::Exception when it cannot be read, is no regular file (a
// device, pipe or folder is refused without reading it) or holds more than
// max_bytes (also when it grows past them while being read).
std::string readWholeFile(const std::string &path, uint64_t max_bytes);

// Writes bytes to standard output; throws zq::Exception on failure.
void writeStandardOutput(const std::string &bytes);

// A key as printable text: bytes outside printable ASCII become \xNN and a
// backslash becomes \\, so that every key prints on one line.
std::string printableKey(const std::string &key);

}  // namespace cli
}  // namespace zq

#endif  // ZQ_TOOLS_ZQ_CONTAINER_CLI_H_
