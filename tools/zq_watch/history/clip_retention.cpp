/*
 * Deletes clips from a <camera>/<date>/ tree by age and by total size. It walks two levels of real
 * folders and collects regular .ogg and .wav files with their lstat time and size. It sorts them
 * oldest first, deletes each one that is too old or that leaves the running total above maxBytes,
 * and then removes folders left empty.
 */
#include "clip_retention.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "clip_file.h"

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

struct ClipEntry {
  std::string path;
  std::time_t modified = 0;
  uint64_t bytes = 0;
};

bool isClipName(const std::string &name) {
  auto ends = [&name](const char *suffix) {
    const std::string s(suffix);
    return name.size() > s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  // Dot-prefixed names are skipped, which keeps writeClip's partial files out of the count.
  return name[0] != '.' && (ends(".ogg") || ends(".wav"));
}

// Folders only: a link could lead the sweep outside the clips folder.
bool isRealFolder(const fs::directory_entry &entry) {
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

}  // namespace

SweepResult sweepClips(const std::string &clips_folder, const RetentionSettings &retention, std::time_t now,
                       bool partials_too) {
  SweepResult result;
  std::vector<ClipEntry> clips;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (const auto &camera : fs::directory_iterator(clips_folder, ec)) {
    if (!isRealFolder(camera)) continue;
    folders.push_back(camera.path());
    std::error_code ec_day;
    for (const auto &day : fs::directory_iterator(camera.path(), ec_day)) {
      if (!isRealFolder(day)) continue;
      folders.push_back(day.path());
      std::error_code ec_file;
      for (const auto &file : fs::directory_iterator(day.path(), ec_file)) {
        const std::string name = file.path().filename().string();
        struct stat info {};
        // lstat does not follow links, so only regular files are counted or removed.
        if (::lstat(file.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (isPartialClipName(name)) {
          if (partials_too) fs::remove(file.path(), ec_file);
          continue;
        }
        if (!isClipName(name)) continue;
        clips.push_back({file.path().string(), info.st_mtime, static_cast<uint64_t>(info.st_size)});
      }
    }
  }
  std::sort(clips.begin(), clips.end(), [](const ClipEntry &a, const ClipEntry &b) {
    // Equal modification times are ordered by path, so every sweep deletes in the same order.
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  uint64_t total = 0;
  for (const ClipEntry &clip : clips) total += clip.bytes;
  const double max_age_seconds = retention.maxAgeDays * 86400.0;
  for (const ClipEntry &clip : clips) {
    const bool too_old = static_cast<double>(now - clip.modified) > max_age_seconds;
    // total starts as the size of every clip and falls only by removed clips. With 300 MB held and
    // a 250 MB limit, the oldest clips go until 250 MB or less remain; each later clip is then
    // kept unless it is too old.
    if (!too_old && total <= retention.maxBytes) {
      result.keptBytes += clip.bytes;
      ++result.keptClips;
      continue;
    }
    std::error_code ec_remove;
    if (fs::remove(clip.path, ec_remove)) {
      total -= clip.bytes;
      result.removed.push_back(clip.path);
    } else {
      // A clip that cannot be removed stays in total, so newer clips are removed in its place.
      result.keptBytes += clip.bytes;
      ++result.keptClips;
    }
  }
  // Deepest first: a date folder goes before its camera's folder.
  std::sort(folders.begin(), folders.end(), [](const fs::path &a, const fs::path &b) { return a.string() > b.string(); });
  for (const fs::path &folder : folders) {
    std::error_code ec_folder;
    // An error from is_empty leaves the folder where it is.
    if (fs::is_empty(folder, ec_folder) && !ec_folder) fs::remove(folder, ec_folder);
  }
  return result;
}

}  // namespace zq_watch
