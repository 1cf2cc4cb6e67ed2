/*
 * Finds zq-watch in the folder that holds the running executable and replaces this process with
 * it, forwarding every argument after the subcommand; control comes back only when that fails,
 * with an error printed and exit status 1.
 */
#include "watch_dispatch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "detect_run.h"
#include "tool_messages.h"

namespace zq_detect {

int runWatch(int argc, char **argv) {
#if defined(_WIN32)
  (void)argc;
  (void)argv;
  error("watch: zq-watch is not available on Windows");
  return kExitFailure;
#else
  // zq-watch sits beside this executable (bin/ of the build tree or the install).
  std::vector<char> self(4096);
  // One byte is kept back and the returned length is used instead of a terminator, because
  // readlink does not write a trailing NUL.
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) {
    error("watch: cannot tell where zq-detect is installed");
    return kExitFailure;
  }
  std::string path(self.data(), static_cast<size_t>(length));
  path = path.substr(0, path.rfind('/') + 1) + "zq-watch";
  std::vector<char *> args;
  args.push_back(const_cast<char *>(path.c_str()));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(path.c_str(), args.data());
  // execv returns only on failure, so errno still holds the reason here.
  error("watch: " + path + ": " + std::strerror(errno) +
        " (zq-watch is built when GStreamer, yaml-cpp and libmosquitto are installed)");
  return kExitFailure;
#endif
}

}  // namespace zq_detect
