#include "zq_declared_length.h"

#include <cstring>

namespace zq_audio_io {

namespace {

// Streaming writers that cannot go back to fill in a 32-bit size leave a
// placeholder: 0, 0xFFFFFFFF (ffmpeg), 0x7FFF0000 data bytes (GStreamer's
// wavenc), 0x3F800000 frames of 16-bit audio (sox's AIFF). Sizes of this
// many data bytes and more that run past the end of the file are taken for
// such placeholders, not for a truncated recording of 2 GiB or more.
constexpr uint64_t kPlaceholderFloor = 0x7F000000u;

uint32_t le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint32_t be32(const uint8_t *p) {
  return static_cast<uint32_t>(p[3]) | static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[0]) << 24;
}
uint64_t le64(const uint8_t *p) { return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void putSize(uint8_t *p_out, uint32_t value, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    const int shift = big_endian ? 24 - 8 * i : 8 * i;
    p_out[i] = static_cast<uint8_t>(value >> shift);
  }
}

DeclaredLength declaredBytes(int64_t bytes, int64_t data_offset) {
  DeclaredLength d;
  d.kind = DeclaredLength::kDeclared;
  d.dataBytes = bytes;
  d.dataOffset = data_offset;
  return d;
}

DeclaredLength openLength(int64_t data_offset) {
  DeclaredLength d;
  d.kind = DeclaredLength::kOpen;
  d.dataOffset = data_offset;
  return d;
}

// RIFF/RIFX WAVE and RF64: the data chunk's size (RF64: the ds64 chunk's).
DeclaredLength riffWave(const uint8_t *p_head, size_t count, int64_t file_size) {
  const bool big_endian = std::memcmp(p_head, "RIFX", 4) == 0;
  const bool rf64 = std::memcmp(p_head, "RF64", 4) == 0;
  uint64_t ds64_data = 0;
  bool have_ds64 = false;
  size_t pos = 12;
  while (pos + 8 <= count) {
    const uint8_t *p_chunk = p_head + pos;
    const uint32_t size = big_endian ? be32(p_chunk + 4) : le32(p_chunk + 4);
    const int64_t data_offset = static_cast<int64_t>(pos) + 8;
    if (rf64 && std::memcmp(p_chunk, "ds64", 4) == 0 && pos + 8 + 16 <= count) {
      ds64_data = le64(p_chunk + 8 + 8);
      have_ds64 = true;
    } else if (std::memcmp(p_chunk, "data", 4) == 0) {
      if (rf64) {
        if (!have_ds64) return DeclaredLength{};
        if (ds64_data == 0 || ds64_data > static_cast<uint64_t>(INT64_MAX)) return openLength(data_offset);
        return declaredBytes(static_cast<int64_t>(ds64_data), data_offset);
      }
      const int64_t available = file_size - data_offset;
      if (size == 0) {
        DeclaredLength d = openLength(data_offset);
        if (available > 0) {
          // libsndfile takes a size of 0 literally: present what is there.
          d.patchOffset = static_cast<int64_t>(pos) + 4;
          const int64_t shown = available < 0xFFFFFFFELL ? available : 0xFFFFFFFELL;
          putSize(d.patch, static_cast<uint32_t>(shown), big_endian);
        }
        return d;
      }
      if (size >= kPlaceholderFloor && static_cast<int64_t>(size) > available) return openLength(data_offset);
      return declaredBytes(size, data_offset);
    }
    const uint64_t next = static_cast<uint64_t>(pos) + 8 + size + (size & 1u);
    if (next > count) break;
    pos = static_cast<size_t>(next);
  }
  return DeclaredLength{};
}

// Sony Wave64: GUID chunk ids, 64-bit sizes that include the 24-byte chunk header.
DeclaredLength wave64(const uint8_t *p_head, size_t count) {
  static const uint8_t kData[16] = {0x64, 0x61, 0x74, 0x61, 0xF3, 0xAC, 0xD3, 0x11,
                                    0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
  size_t pos = 40;
  while (pos + 24 <= count) {
    const uint64_t size = le64(p_head + pos + 16);
    if (size < 24 || size > static_cast<uint64_t>(INT64_MAX)) return DeclaredLength{};
    if (std::memcmp(p_head + pos, kData, 16) == 0) {
      return declaredBytes(static_cast<int64_t>(size - 24), static_cast<int64_t>(pos) + 24);
    }
    const uint64_t next = static_cast<uint64_t>(pos) + ((size + 7) & ~static_cast<uint64_t>(7));
    if (next > count) break;
    pos = static_cast<size_t>(next);
  }
  return DeclaredLength{};
}

// AIFF and AIFF-C: the frame count of the COMM chunk.
DeclaredLength aiff(const uint8_t *p_head, size_t count, int64_t file_size) {
  size_t pos = 12;
  while (pos + 8 <= count) {
    const uint32_t size = be32(p_head + pos + 4);
    if (std::memcmp(p_head + pos, "COMM", 4) == 0 && size >= 8 && pos + 8 + 8 <= count) {
      const uint64_t channels = static_cast<uint64_t>(p_head[pos + 8]) << 8 | p_head[pos + 9];
      const uint32_t frames = be32(p_head + pos + 8 + 2);
      const uint64_t bits = static_cast<uint64_t>(p_head[pos + 14]) << 8 | p_head[pos + 15];
      if (frames == 0) return DeclaredLength{};  // libsndfile then reads the SSND chunk's size
      const uint64_t bytes = frames * channels * ((bits + 7) / 8);
      if (bytes >= kPlaceholderFloor && bytes > static_cast<uint64_t>(file_size)) return openLength(-1);
      DeclaredLength d;
      d.kind = DeclaredLength::kDeclared;
      d.frames = frames;
      return d;
    }
    const uint64_t next = static_cast<uint64_t>(pos) + 8 + size + (size & 1u);
    if (next > count) break;
    pos = static_cast<size_t>(next);
  }
  return DeclaredLength{};
}

// Sun/NeXT AU: a header offset and a data size, 0xFFFFFFFF meaning unknown.
DeclaredLength sunAu(const uint8_t *p_head, size_t count, int64_t file_size) {
  if (count < 24) return DeclaredLength{};
  const bool big_endian = std::memcmp(p_head, ".snd", 4) == 0;
  const uint32_t offset = big_endian ? be32(p_head + 4) : le32(p_head + 4);
  const uint32_t size = big_endian ? be32(p_head + 8) : le32(p_head + 8);
  if (size == 0xFFFFFFFFu) return openLength(offset);
  if (size == 0) {
    DeclaredLength d = openLength(offset);
    if (file_size > static_cast<int64_t>(offset)) {
      d.patchOffset = 8;  // libsndfile reads to the end of an unknown size
      putSize(d.patch, 0xFFFFFFFFu, big_endian);
    }
    return d;
  }
  return declaredBytes(size, offset);
}

}  // namespace

DeclaredLength findDeclaredLength(const uint8_t *p_head, size_t count, int64_t file_size) {
  if (p_head == nullptr || count < 12 || file_size < 0) return DeclaredLength{};
  if ((std::memcmp(p_head, "RIFF", 4) == 0 || std::memcmp(p_head, "RIFX", 4) == 0 ||
       std::memcmp(p_head, "RF64", 4) == 0) &&
      std::memcmp(p_head + 8, "WAVE", 4) == 0) {
    return riffWave(p_head, count, file_size);
  }
  if (count >= 40 && std::memcmp(p_head, "riff", 4) == 0 && std::memcmp(p_head + 24, "wave", 4) == 0) {
    return wave64(p_head, count);
  }
  if (std::memcmp(p_head, "FORM", 4) == 0 &&
      (std::memcmp(p_head + 8, "AIFF", 4) == 0 || std::memcmp(p_head + 8, "AIFC", 4) == 0)) {
    return aiff(p_head, count, file_size);
  }
  if (std::memcmp(p_head, ".snd", 4) == 0 || std::memcmp(p_head, "dns.", 4) == 0) {
    return sunAu(p_head, count, file_size);
  }
  return DeclaredLength{};
}

}  // namespace zq_audio_io
