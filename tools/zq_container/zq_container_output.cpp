#include "zq_container_output.h"

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "zq_container_cli.h"
#include "zq_core/zq_container_writer.h"
#include "zq_core/zq_exception.h"
#include "zq_core/zq_file_system.h"

namespace zq {
namespace cli {

namespace {

namespace fs = boost::filesystem;

const char kFunction[] = "zq::cli::writeOutput";

// The file that the rename replaces: the target of a symbolic link, so that
// writing onto a link updates the file it points at.
fs::path renameTarget(const std::string &output) {
  boost::system::error_code error;
  const fs::path resolved = fs::canonical(fs::path(output), error);
  return error ? fs::path(output) : resolved;
}

// A fresh name beside target, in the same folder so the rename stays on one
// file system and replaces target atomically.
fs::path temporaryBeside(const fs::path &target) {
  const fs::path unique = fs::unique_path("%%%%%%%%%%%%");
  return target.parent_path() / fs::path("." + target.filename().string() + "." + unique.string() + ".tmp");
}

}  // namespace

void checkOutput(const std::string &output, const std::vector<NamedInput> &inputs) {
  // Renaming over a device, pipe or folder is never what the user meant, and
  // writing over an input would destroy what is being read.
  boost::system::error_code error;
  const fs::file_status status = fs::status(fs::path(output), error);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    throw Exception(nullptr, ZQ_STATUS_INVALID_ARGUMENT, kFunction, __FILE__, __LINE__,
                    "%s: the output exists and is not a regular file.", output.c_str());
  }
  for (const NamedInput &input : inputs) {
    if (input.path == output || fs::equivalent(fs::path(input.path), fs::path(output), error)) {
      throw UsageError("the output " + output + " is also the input of " + input.what);
    }
  }
}

void writeOutput(const std::string &output, const std::vector<NamedInput> &inputs, bool create_folder,
                 const std::function<void(const std::string &temporary)> &write_temporary) {
  checkOutput(output, inputs);
  const fs::path target = renameTarget(output);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  if (create_folder) {
    createDirs(folder.string());
  } else {
    boost::system::error_code error;
    if (!fs::is_directory(folder, error)) {
      throw Exception(nullptr, ZQ_STATUS_OPEN_ERROR, kFunction, __FILE__, __LINE__,
                      "%s: the folder %s does not exist.", output.c_str(), folder.string().c_str());
    }
  }
  const std::string temporary = temporaryBeside(target).string();
  try {
    try {
      write_temporary(temporary);
    } catch (const Exception &e) {
      // The message names the temporary file; the user knows the output.
      throw Exception(nullptr, e.code(), kFunction, __FILE__, __LINE__, "%s: %s", output.c_str(), e.what());
    }
    boost::system::error_code error;
    fs::rename(fs::path(temporary), target, error);
    if (error) {
      throw Exception(nullptr, ZQ_STATUS_WRITE_ERROR, kFunction, __FILE__, __LINE__, "Can't replace %s: %s",
                      output.c_str(), error.message().c_str());
    }
  } catch (...) {
    removePartialFile(temporary);
    throw;
  }
}

}  // namespace cli
}  // namespace zq
