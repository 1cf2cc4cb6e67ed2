/*
 * Path helpers on Boost.Filesystem: joinPath appends each non-empty part to the base with the
 * platform separator, parentPath gives the folder part of a path, and zq::createDirs makes every
 * missing level of a folder, throwing a ZQ_STATUS_OPEN_ERROR exception when the system refuses.
 */
#include "zq_core/zq_file_system.h"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "zq_core/zq_exception.h"

namespace fs = boost::filesystem;

std::string joinPath(const std::string &base, const std::string &part1, const std::string &part2,
                     const std::string &part3, const std::string &part4) {
  fs::path joined(base);
  for (const std::string *p_part : {&part1, &part2, &part3, &part4}) {
    if (!p_part->empty()) joined /= fs::path(*p_part);
  }
  return joined.string();
}

std::string parentPath(const std::string &path) {
  std::string text = path;
  // Dropping one trailing separator makes "/data/sub/" give "/data" rather than "/data/sub".
  if (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  const fs::path parent = fs::path(text).parent_path();
  return parent.empty() ? std::string() : parent.string();
}

namespace zq {

bool createDirs(const std::string &path) {
  if (path.empty()) return false;
  const fs::path target(path);
  boost::system::error_code error;
  const fs::file_status status = fs::status(target, error);
  // An entry that already exists, folder or file, is left alone and false is returned.
  if (status.type() != fs::status_error && status.type() != fs::file_not_found) return false;
  error.clear();
  const bool created = fs::create_directories(target, error);
  if (error) {
    throw Exception(nullptr, ZQ_STATUS_OPEN_ERROR, "zq::createDirs", __FILE__, __LINE__,
                    "Failed to create directory: %s, message: %s", path.c_str(),
                    error.message().c_str());
  }
  return created;
}

}  // namespace zq
