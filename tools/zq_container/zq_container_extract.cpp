// zq-container extract: copies one stream of a container into a file,
// replacing an existing one only once the copy is complete.
#include <string>
#include <vector>

#include "zq_container_cli.h"
#include "zq_container_output.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_net_container.h"

namespace zq {
namespace cli {

// Options may come before, between or after the two positional words; a second -o is refused
// instead of overriding the first.
int runExtract(const std::vector<std::string> &args) {
  std::vector<std::string> positional;
  std::string output;
  bool has_output = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-o" || args[i] == "--output") {
      if (i + 1 >= args.size()) throw UsageError("option " + args[i] + " needs a value");
      if (has_output) throw UsageError("the output is given more than once");
      output = args[++i];
      has_output = true;
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      throw UsageError("unknown option " + args[i]);
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) throw UsageError("extract needs a container FILE and a KEY");
  if (!has_output || output.empty()) throw UsageError("extract needs an output: -o OUT");
  Container container;
  loadContainerFile(positional[0], &container);
  // Checked first so a wrong key is reported by name, escaped by printableKey.
  if (!container.hasStream(positional[1])) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, "zq::cli::runExtract", __FILE__, __LINE__,
                    "The container has no stream with the key %s.", printableKey(positional[1]).c_str());
  }
  std::vector<char> bytes;
  readStream(container, positional[1], bytes);
  const std::string content(bytes.begin(), bytes.end());
  // With "-o -" the bytes go to standard output and writeOutput is skipped, so no output check,
  // folder check or temporary file applies.
  if (output == "-") {
    writeStandardOutput(content);
    return kExitOk;
  }
  // create_folder is false, so a missing folder is refused, not made; naming the container as an
  // input makes extracting over it a usage error (exit 2).
  writeOutput(output, {{"the container", positional[0]}}, false,
              [&](const std::string &temporary) { writeFileBytes(temporary, content); });
  return kExitOk;
}

}  // namespace cli
}  // namespace zq
