// zq-container: packs, lists, extracts and verifies the model container files that the
// engine loads. Messages go to stderr; the exit code tells success (0), a
// file or format error (1) or a usage error (2).
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "zq_container_cli.h"
#include "zq_core/zq_exception.h"

namespace {

using zq::cli::UsageError;

int dispatch(const std::vector<std::string> &words) {
  if (words.empty()) throw UsageError("no command given");
  const std::string &command = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (command == "-h" || command == "--help" || command == "help") {
    std::fputs(zq::cli::usageText(args.empty() ? "" : args[0]), stdout);
    return zq::cli::kExitOk;
  }
  int (*p_run)(const std::vector<std::string> &) = nullptr;
  if (command == "pack") p_run = zq::cli::runPack;
  if (command == "list") p_run = zq::cli::runList;
  if (command == "extract") p_run = zq::cli::runExtract;
  if (command == "verify") p_run = zq::cli::runVerify;
  if (p_run == nullptr) throw UsageError("unknown command " + command);
  if (zq::cli::wantsHelp(args)) {
    std::fputs(zq::cli::usageText(command), stdout);
    return zq::cli::kExitOk;
  }
  return p_run(args);
}

}  // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  try {
    return dispatch(words);
  } catch (const UsageError &e) {
    std::fprintf(stderr, "zq-container: %s\nTry 'zq-container --help'.\n", e.what());
    return zq::cli::kExitUsage;
  } catch (const zq::Exception &e) {
    std::fprintf(stderr, "zq-container: %s\n", e.what());
    // A chained exception carries the underlying reason after its own line.
    const char *p_cause = std::strchr(e.description(), '\n');
    if (p_cause != nullptr && p_cause[1] != '\0') {
      std::fprintf(stderr, "zq-container: cause: %s\n", p_cause + 1);
    }
    return zq::cli::kExitFileError;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "zq-container: %s\n", e.what());
    return zq::cli::kExitFileError;
  }
}
