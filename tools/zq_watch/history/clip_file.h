// An incident's clip on disk: its path under the state folder, names that
// stay one safe path component whatever the camera or label, and the
// writer that makes a clip appear only once it is complete.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_FILE_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_FILE_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace zq_watch {

// text as one file-name part: letters, digits, '_' and '-' kept, anything
// else (path separators, dots, control and non-ASCII bytes) becomes '_',
// at most 64 bytes; fallback when text is empty.
std::string safeNamePart(const std::string &text, const std::string &fallback);

// "<clips_folder>/<camera>/<YYYY-MM-DD>/<id>-<label>.<format>", the date
// being start_utc's in UTC; camera and label pass through safeNamePart
// (an empty label reads "loud").
std::string clipPath(const std::string &clips_folder, const std::string &camera, std::time_t start_utc, int64_t id,
                     const std::string &label, const std::string &format);

// True for the temporary name writeClip uses while a clip is written.
bool isPartialClipName(const std::string &file_name);

// Writes count mono samples at rate Hz to path as format ("ogg": Ogg Opus,
// "wav": 16-bit PCM WAV). The clip is written under a temporary name in the
// same folder (made when missing), flushed to disk and renamed, so that no
// reader sees half a clip and a crash leaves only a temporary file. Returns
// "" or what went wrong.
std::string writeClip(const std::string &path, const std::string &format, const int16_t *p_samples, size_t count,
                      int rate);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_FILE_H_
