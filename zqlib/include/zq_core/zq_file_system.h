// Path helpers over Boost.Filesystem, on narrow strings: joining a folder
// with further parts, taking the folder of a file, creating folders. They
// keep no state and may be called from any thread.
#ifndef ZQ_CORE_ZQ_FILE_SYSTEM_H_
#define ZQ_CORE_ZQ_FILE_SYSTEM_H_

#include <string>

// base followed by each non-empty part, joined with the path-append rule: a
// separator goes between unless the path so far is empty or already ends in
// a separator (or a drive colon on Windows), or the part starts with one.
// Any argument may be empty. Never fails.
std::string joinPath(const std::string &base, const std::string &part1,
                     const std::string &part2 = std::string(),
                     const std::string &part3 = std::string(),
                     const std::string &part4 = std::string());

// The folder part of path, after dropping one trailing slash or backslash;
// empty for a bare file name. Never fails.
std::string parentPath(const std::string &path);

namespace zq {

// Creates the folder path with all missing parents. Returns true when at
// least one folder was created; false for an empty path and when anything
// (folder or file) already exists at path, in which case nothing is
// touched. Throws ZQ_STATUS_OPEN_ERROR with the system's message when the
// creation fails (a parent is a file, access is denied, ...).
bool createDirs(const std::string &path);

}  // namespace zq

#endif  // ZQ_CORE_ZQ_FILE_SYSTEM_H_
