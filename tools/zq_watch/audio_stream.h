// One camera's audio through GStreamer: the source named by a URL (rtsp://,
// http(s)://, file:// or a path through uridecodebin; alsa://DEVICE and
// pulse://DEVICE; "-" for raw 16-bit PCM on standard input), decoded, mixed
// to mono and resampled to the engine's rate, handed out in chunks with the
// stream's timestamps.
#ifndef ZQ_TOOLS_ZQ_WATCH_AUDIO_STREAM_H_
#define ZQ_TOOLS_ZQ_WATCH_AUDIO_STREAM_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zq_watch {

struct AudioChunk {
  std::vector<int16_t> samples;  // mono at the stream's rate
  bool hasTimestamp = false;
  uint64_t timestampNs = 0;      // of the first sample, stream time
  bool discontinuity = false;    // GStreamer flagged a break before this chunk
};

enum class PullResult { kData, kTimeout, kEnded, kFailed };

// Calls gst_init once (thread-safe).
void initGStreamer();

// The URI uridecodebin is given for a camera URL: URLs with a scheme as they
// are, a path made absolute as a file:// URI. Empty for the URLs that do not
// go through uridecodebin ("-", alsa://, pulse://).
std::string decodeUri(const std::string &url);

class AudioStream {
 public:
  // Builds and starts the pipeline. Returns null with *p_error set when an
  // element is missing or the pipeline cannot start; a source that is not
  // reachable shows up later as kFailed from pull().
  static std::unique_ptr<AudioStream> open(const std::string &url, int rate, const std::string &rtsp_transport,
                                           std::string *p_error);
  ~AudioStream();
  AudioStream(const AudioStream &) = delete;
  AudioStream &operator=(const AudioStream &) = delete;

  // Waits up to timeout for the next chunk. kFailed and kEnded set *p_reason
  // (GStreamer's error, or "end of stream").
  PullResult pull(std::chrono::milliseconds timeout, AudioChunk *p_chunk, std::string *p_reason);

 private:
  struct Impl;
  explicit AudioStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_AUDIO_STREAM_H_
