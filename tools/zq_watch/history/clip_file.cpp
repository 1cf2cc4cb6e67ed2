/*
 * Builds clip file names and writes clips to disk. clipPath joins the clips folder, a camera part,
 * a UTC date folder and an id-label file name, each part passed through safeNamePart. writeClip
 * encodes the samples under a dot-prefixed ".part" name beside the target, fsyncs that file,
 * renames it into place and then fsyncs the folder. isPartialClipName matches exactly those
 * temporary names, so a sweep can tell unfinished writes from clips.
 */
#include "clip_file.h"

#include <fcntl.h>
#include <opusenc.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxNamePart = 64;
constexpr const char *kPartialSuffix = ".part";
// Opus at a bit rate that keeps speech and alarms clear in a small file.
constexpr int kOpusBitrate = 32000;

// Encodes mono samples as Ogg Opus straight into path at rate, using mapping family 0. Returns ""
// or the first problem, and frees whatever encoder and comments it made.
std::string writeOpus(const std::string &path, const int16_t *p_samples, size_t count, int rate) {
  OggOpusComments *comments = ope_comments_create();
  if (comments == nullptr) return "out of memory";
  ope_comments_add(comments, "ENCODER", "zq-watch");
  int error = OPE_OK;
  OggOpusEnc *encoder = ope_encoder_create_file(path.c_str(), comments, rate, 1, 0, &error);
  std::string problem;
  if (encoder == nullptr) {
    problem = std::string("cannot start the Opus encoder: ") + ope_strerror(error);
  } else {
    ope_encoder_ctl(encoder, OPUS_SET_BITRATE(kOpusBitrate));
    // Samples go in blocks of 65536 so that each count fits the int the encoder takes; the loop
    // stops at the first failed write.
    constexpr size_t kBlock = 1 << 16;
    for (size_t done = 0; done < count && problem.empty(); done += kBlock) {
      const size_t n = std::min(kBlock, count - done);
      error = ope_encoder_write(encoder, p_samples + done, static_cast<int>(n));
      if (error != OPE_OK) problem = std::string("Opus encoding failed: ") + ope_strerror(error);
    }
    if (problem.empty()) {
      // Drain flushes the encoder's buffered audio and finishes the stream; it is skipped after a
      // failed write.
      error = ope_encoder_drain(encoder);
      if (error != OPE_OK) problem = std::string("Opus encoding failed: ") + ope_strerror(error);
    }
    ope_encoder_destroy(encoder);
  }
  ope_comments_destroy(comments);
  return problem;
}

std::string writeWav(const std::string &path, const int16_t *p_samples, size_t count, int rate) {
  SF_INFO info;
  std::memset(&info, 0, sizeof info);
  info.samplerate = rate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) return std::string("cannot write WAV: ") + sf_strerror(nullptr);
  const sf_count_t written = sf_write_short(file, p_samples, static_cast<sf_count_t>(count));
  std::string problem;
  // A short write is a failure, and a close error is reported only when nothing failed before it.
  if (written != static_cast<sf_count_t>(count)) problem = std::string("WAV write failed: ") + sf_strerror(file);
  if (sf_close(file) != 0 && problem.empty()) problem = "WAV write failed on close";
  return problem;
}

// Flushes what was written to path (a file or a folder) to the disk.
bool syncPath(const std::string &path, bool folder) {
  // A folder is opened with O_DIRECTORY so that fsync on it records the renames made inside it.
  const int fd = ::open(path.c_str(), (folder ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string safeNamePart(const std::string &text, const std::string &fallback) {
  std::string part;
  for (char c : text) {
    // The length is checked before appending, so a 100-byte camera name keeps only its first 64
    // bytes.
    if (part.size() >= kMaxNamePart) break;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    // Bytes are replaced rather than dropped: "front door/2" becomes "front_door_2" and "../x"
    // becomes "___x".
    part += ok ? c : '_';
  }
  return part.empty() ? fallback : part;
}

std::string clipPath(const std::string &clips_folder, const std::string &camera, std::time_t start_utc, int64_t id,
                     const std::string &label, const std::string &format) {
  std::tm utc{};
  gmtime_r(&start_utc, &utc);
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday);
  // Any format other than "wav" gets ".ogg". Id 42 with label "dog bark" gives "42-dog_bark.ogg",
  // and an empty label gives "42-loud.ogg".
  const std::string name =
      std::to_string(id) + "-" + safeNamePart(label, "loud") + (format == "wav" ? ".wav" : ".ogg");
  return (fs::path(clips_folder) / safeNamePart(camera, "camera") / date / name).string();
}

bool isPartialClipName(const std::string &file_name) {
  // Matches the name writeClip builds, such as ".42-dog_bark.ogg.part": a leading dot, the suffix
  // and something between. A bare ".part" is refused because the name must be longer than the
  // suffix.
  const size_t n = std::strlen(kPartialSuffix);
  return !file_name.empty() && file_name[0] == '.' && file_name.size() > n &&
         file_name.compare(file_name.size() - n, n, kPartialSuffix) == 0;
}

std::string writeClip(const std::string &path, const std::string &format, const int16_t *p_samples, size_t count,
                      int rate) {
  if (rate <= 0) return "no sample rate";
  if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return "clip too long";
  const fs::path target(path);
  const fs::path folder = target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return "cannot make " + folder.string() + ": " + ec.message();
  // The leading dot keeps the partial out of clip listings, and keeping it in the target's folder
  // keeps the rename within one file system.
  const std::string partial = (folder / ("." + target.filename().string() + kPartialSuffix)).string();
  std::string problem = format == "wav" ? writeWav(partial, p_samples, count, rate)
                                        : writeOpus(partial, p_samples, count, rate);
  // Renamed only once its bytes are on the disk: after a power loss the
  // clip is there whole or not at all.
  if (problem.empty() && !syncPath(partial, false)) problem = "cannot flush " + partial + ": " + std::strerror(errno);
  if (problem.empty() && std::rename(partial.c_str(), path.c_str()) != 0) {
    problem = "cannot rename " + partial + ": " + std::strerror(errno);
  }
  if (!problem.empty()) {
    // Every failure removes the partial, so only a crash can leave one behind.
    fs::remove(partial, ec);
    return problem;
  }
  // Syncing the folder records the rename on disk; its result does not change the return value.
  syncPath(folder.string(), true);
  return "";
}

}  // namespace zq_watch
