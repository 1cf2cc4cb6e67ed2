// What a container's own header declares about its audio data, read from
// the file's first bytes: libsndfile shortens a length that runs past the
// end of the file to what is there without a word (and takes a data size
// of 0 for no audio at all), so the reader needs the header's own figures
// to tell a truncated recording from a streamed one.
#ifndef ZQ_LIB_ZQ_AUDIO_IO_ZQ_DECLARED_LENGTH_H_
#define ZQ_LIB_ZQ_AUDIO_IO_ZQ_DECLARED_LENGTH_H_

#include <cstddef>
#include <cstdint>

namespace zq_audio_io {

// Bytes of a file's start that findDeclaredLength looks at.
constexpr size_t kHeaderProbeBytes = 65536;

struct DeclaredLength {
  // What the header says about the audio's length.
  enum Kind {
    kUnknown,   // not a container read here, or a header this parser does not follow
    kDeclared,  // a length in frames (or data bytes) the file must hold
    kOpen       // left open by a writer that streamed the file: read what is there
  } kind = kUnknown;
  // kDeclared: frames, when the header counts frames (AIFF's COMM); else -1.
  int64_t frames = -1;
  // kDeclared: bytes of audio data the header declares, when it counts bytes; else -1.
  int64_t dataBytes = -1;
  // Where the audio data starts (>= 0 when a data chunk was found).
  int64_t dataOffset = -1;
  // kOpen and libsndfile would read no audio (it takes the 0 literally):
  // the size field to present instead, so that all of the file after
  // dataOffset is read. patchOffset < 0: nothing to patch.
  int64_t patchOffset = -1;
  uint8_t patch[4] = {0, 0, 0, 0};
};

// Parses the first p_head[0..count) bytes of a regular file of file_size
// bytes: WAV (RIFF/RIFX, data size 0 or a streaming writer's placeholder (2 GiB
// less 16 MiB and more) that runs past the end of the file is open), RF64 (the
// ds64 data size), Sony Wave64 (the data chunk's 64-bit size), AIFF and
// AIFF-C (COMM's frame count; a placeholder as for WAV is open) and Sun AU (a data size of 0 or 0xFFFFFFFF is
// open). Anything else, or a header whose data chunk lies beyond count
// bytes, is kUnknown. Never reads outside p_head.
DeclaredLength findDeclaredLength(const uint8_t *p_head, size_t count, int64_t file_size);

}  // namespace zq_audio_io

#endif  // ZQ_LIB_ZQ_AUDIO_IO_ZQ_DECLARED_LENGTH_H_
