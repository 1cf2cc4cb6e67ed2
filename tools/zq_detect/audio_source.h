// Sources of mono 16-bit PCM at the engine's rate for zq-detect: audio files
// through libzq_audio_io (the reader the Python package uses too), or raw PCM
// from standard input.
#ifndef ZQ_TOOLS_ZQ_DETECT_AUDIO_SOURCE_H_
#define ZQ_TOOLS_ZQ_DETECT_AUDIO_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace zq_detect {

struct AudioFileInfo {
  int sampleRate = 0;    // Hz, as stored in the file
  int channels = 0;
  int64_t frames = 0;    // sample frames per channel, -1 when unknown
};

class SampleSource {
 public:
  virtual ~SampleSource() = default;
  // Places up to max samples at p_out and returns their count; fewer than
  // max only at the end, and 0 once the source is exhausted. Throws
  // std::runtime_error on a fault (a damaged file, a file that decodes short
  // of its declared length, a read failure); the samples before the fault
  // were returned by earlier calls.
  virtual size_t read(int16_t *p_out, size_t max) = 0;
  // Length of the whole source at the engine rate in samples, or -1 when
  // unknown (a live stream).
  virtual int64_t totalSamples() const = 0;
};

// Opens an audio file (any format libsndfile reads: WAV, FLAC, OGG, ...),
// mixing all channels down to mono and resampling to engine_rate when the
// file's rate differs. The file is opened exactly once, so a pipe, FIFO or
// /dev/stdin works like a file. When p_info is not null it receives the
// header as stored in the file. Throws std::runtime_error with the reason
// when the file cannot be opened (a folder, not audio, a rate no recording
// has).
std::unique_ptr<SampleSource> openAudioFile(const std::string &path, int engine_rate,
                                            AudioFileInfo *p_info = nullptr);

// Raw signed 16-bit little-endian mono PCM from p_stream (not owned; must
// stay open while the source is used), already at the engine's rate. A
// trailing odd byte cannot form a sample: it is dropped and on_odd_byte (when
// given) is called once.
std::unique_ptr<SampleSource> openRawPcm(std::FILE *p_stream, std::function<void()> on_odd_byte = nullptr);

}  // namespace zq_detect

#endif  // ZQ_TOOLS_ZQ_DETECT_AUDIO_SOURCE_H_
