// The reader behind zqAudioIo_*: decodes a file with libsndfile in blocks,
// mixes it to mono and resamples it with libsoxr, pulling input by output
// block so its memory never depends on what the header claims.
#ifndef ZQ_LIB_ZQ_AUDIO_IO_ZQ_AUDIO_READER_H_
#define ZQ_LIB_ZQ_AUDIO_IO_ZQ_AUDIO_READER_H_

#include <sndfile.h>
#include <soxr.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "zq_audio_io.h"
#include "zq_declared_length.h"

namespace zq_audio_io {

class AudioReader {
 public:
  // Opens path for reading at target_rate. On failure returns null and sets
  // *p_error; *p_info is filled as zqAudioIo_Open documents.
  static std::unique_ptr<AudioReader> open(const std::string &path, int target_rate, zqAudioIoInfo *p_info,
                                           std::string *p_error);
  ~AudioReader();
  AudioReader(const AudioReader &) = delete;
  AudioReader &operator=(const AudioReader &) = delete;

  // Writes up to min(max, ZQ_AUDIO_IO_BLOCK_SAMPLES) samples to p_out and
  // returns their count; 0 at a complete end; -1 on a fault, with *p_error
  // set (and the same answer for every later call).
  int64_t read(int16_t *p_out, size_t max, std::string *p_error);

  // Moves to frame as zqAudioIo_Seek documents; false with *p_error set
  // when it cannot.
  bool seek(int64_t frame, std::string *p_error);

  // As zqAudioIo_FramesDecoded: where the last seek went plus the frames
  // decoded since.
  int64_t framesDecoded() const { return m_framesDecoded; }

 private:
  AudioReader() = default;
  // The resampler's input function (p_state is the reader): decodes up to
  // requested frames and points *p_data at them; null with 0 on a fault.
  static size_t supplyInput(void *p_state, soxr_in_t *p_data, size_t requested);
  // Decodes up to limit frames into m_mono: their count, 0 at the end of the
  // input, -1 once the reader has failed. A fault met while decoding (or a
  // decode that ends short of the declared length) ends the input after the
  // good frames before it, with m_error set for read to report once those
  // are delivered.
  int64_t decodeBlock(size_t limit);
  // Up to max samples into p_out, at the file's own rate or through the
  // resampler; fewer (0 included) at the end of the input or on a fault.
  size_t readDirect(int16_t *p_out, size_t max);
  size_t readResampled(int16_t *p_out, size_t max);
  // Marks the reader failed at once, with why as the error of every later read.
  void fail(const std::string &why);

  struct PatchedFile;
  // Declared before m_file: destroyed after sf_close, which may still read it.
  std::unique_ptr<PatchedFile> m_patched;
  SNDFILE *m_file = nullptr;
  soxr_t m_resampler = nullptr;
  int m_channels = 0;
  int m_fileRate = 0;
  size_t m_blockFrames = 0;       // input frames decoded at once
  int64_t m_expectedFrames = -1;  // checked at the end when >= 0
  int64_t m_declaredFrames = -1;  // what the header says, -1 when it does not
  bool m_seekable = false;
  int64_t m_framesDecoded = 0;
  bool m_inputEnded = false;
  bool m_failed = false;      // read reported m_error: every later call does too
  bool m_faultFound = false;  // the input held a fault: seek refuses as for a failed reader
  std::string m_error;  // a fault, or a short decode found at the end of the input
  std::vector<float> m_interleaved;
  std::vector<float> m_mono;
  size_t m_monoPos = 0;
  size_t m_monoCount = 0;
  std::vector<float> m_resampled;
};

}  // namespace zq_audio_io

#endif  // ZQ_LIB_ZQ_AUDIO_IO_ZQ_AUDIO_READER_H_
