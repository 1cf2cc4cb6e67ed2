#include "zq_audio_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

namespace zq_audio_io {

namespace {

// Interleaved floats decoded at once: bounds the decode buffer whatever the
// channel count (libsndfile allows up to 1024 channels).
constexpr size_t kInterleavedLimit = 65536;

int16_t toPcm16(float value) {
  // libsndfile normalises 16-bit PCM by 32768, so this restores such input exactly.
  float scaled = std::nearbyint(value * 32768.0f);
  if (!(scaled >= -32768.0f)) return -32768;
  if (scaled > 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);
}

std::string secondsText(int64_t frames, int rate) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f s", static_cast<double>(frames) / rate);
  return text;
}

bool isFolder(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes of one sample of an uncompressed encoding; 0 for any other.
int64_t bytesPerSample(const SF_INFO &sf) {
  switch (sf.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 1;
    case SF_FORMAT_PCM_16: return 2;
    case SF_FORMAT_PCM_24: return 3;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 4;
    case SF_FORMAT_DOUBLE: return 8;
    default: return 0;
  }
}

// The frames the container's header declares, or -1 when it declares none
// (an open size, a compressed encoding counted in bytes, a format not
// parsed here).
int64_t declaredFrames(const DeclaredLength &declared, const SF_INFO &sf) {
  if (declared.kind != DeclaredLength::kDeclared) return -1;
  if (declared.frames >= 0) return declared.frames;
  const int64_t bytes = bytesPerSample(sf);
  if (bytes == 0 || declared.dataBytes < 0) return -1;
  return declared.dataBytes / (bytes * sf.channels);
}

}  // namespace

// A regular file opened for libsndfile through its virtual I/O, with the
// header's size field shown as DeclaredLength::patch says: how a data size
// of 0 left by a streaming writer is read as the open size it stands for.
struct AudioReader::PatchedFile {
  std::FILE *p_file = nullptr;
  int64_t size = 0;
  int64_t patchOffset = -1;
  uint8_t patch[4] = {0, 0, 0, 0};

  ~PatchedFile() {
    if (p_file != nullptr) std::fclose(p_file);
  }
  static sf_count_t length(void *p_self) { return static_cast<PatchedFile *>(p_self)->size; }
  static sf_count_t seek(sf_count_t offset, int whence, void *p_self) {
    std::FILE *p_file = static_cast<PatchedFile *>(p_self)->p_file;
    if (fseeko(p_file, static_cast<off_t>(offset), whence) != 0) return -1;
    return static_cast<sf_count_t>(ftello(p_file));
  }
  static sf_count_t read(void *p_out, sf_count_t count, void *p_self) {
    PatchedFile *p = static_cast<PatchedFile *>(p_self);
    const int64_t at = static_cast<int64_t>(ftello(p->p_file));
    if (at < 0 || count <= 0) return 0;
    const size_t got = std::fread(p_out, 1, static_cast<size_t>(count), p->p_file);
    for (int64_t i = 0; i < 4; ++i) {
      const int64_t where = p->patchOffset + i - at;
      if (where >= 0 && where < static_cast<int64_t>(got)) static_cast<uint8_t *>(p_out)[where] = p->patch[i];
    }
    return static_cast<sf_count_t>(got);
  }
  static sf_count_t write(const void *, sf_count_t, void *) { return 0; }
  static sf_count_t tell(void *p_self) {
    return static_cast<sf_count_t>(ftello(static_cast<PatchedFile *>(p_self)->p_file));
  }
};

namespace {

// The declared length of a regular file, from its first bytes; kUnknown for
// anything else (a pipe is read once, by libsndfile alone).
DeclaredLength probeDeclaredLength(const std::string &path, int64_t *p_size) {
  *p_size = -1;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return DeclaredLength{};
  std::FILE *p_file = std::fopen(path.c_str(), "rb");
  if (p_file == nullptr) return DeclaredLength{};
  std::vector<uint8_t> head(kHeaderProbeBytes);
  const size_t got = std::fread(head.data(), 1, head.size(), p_file);
  std::fclose(p_file);
  *p_size = static_cast<int64_t>(st.st_size);
  return findDeclaredLength(head.data(), got, *p_size);
}

}  // namespace

std::unique_ptr<AudioReader> AudioReader::open(const std::string &path, int target_rate, zqAudioIoInfo *p_info,
                                               std::string *p_error) {
  zqAudioIoInfo info{0, 0, -1, -1};
  if (p_info != nullptr) *p_info = info;
  const std::string range = std::to_string(ZQ_AUDIO_IO_MIN_RATE) + " to " + std::to_string(ZQ_AUDIO_IO_MAX_RATE) + " Hz";
  if (target_rate < ZQ_AUDIO_IO_MIN_RATE || target_rate > ZQ_AUDIO_IO_MAX_RATE) {
    *p_error = "cannot read audio at " + std::to_string(target_rate) + " Hz: the rate must be " + range;
    return nullptr;
  }
  // libsndfile would call a folder "Format not recognised".
  if (isFolder(path)) {
    *p_error = "is a folder, not an audio file: name the files in it";
    return nullptr;
  }
  int64_t file_size = -1;
  const DeclaredLength declared = probeDeclaredLength(path, &file_size);
  std::unique_ptr<AudioReader> reader(new AudioReader());
  SF_INFO sf{};
  SNDFILE *p_file = nullptr;
  if (declared.patchOffset >= 0) {
    reader->m_patched.reset(new PatchedFile());
    PatchedFile &patched = *reader->m_patched;
    patched.p_file = std::fopen(path.c_str(), "rb");
    patched.size = file_size;
    patched.patchOffset = declared.patchOffset;
    std::memcpy(patched.patch, declared.patch, sizeof patched.patch);
    static SF_VIRTUAL_IO io = {&PatchedFile::length, &PatchedFile::seek, &PatchedFile::read, &PatchedFile::write,
                               &PatchedFile::tell};
    if (patched.p_file != nullptr) p_file = sf_open_virtual(&io, SFM_READ, &sf, &patched);
  } else {
    p_file = sf_open(path.c_str(), SFM_READ, &sf);
  }
  if (p_file == nullptr) {
    *p_error = std::string("cannot read audio file: ") + sf_strerror(nullptr);
    return nullptr;
  }
  reader->m_file = p_file;
  info.sampleRate = sf.samplerate;
  info.channels = sf.channels;
  info.frames = (sf.frames < 0 || sf.frames == SF_COUNT_MAX) ? -1 : sf.frames;
  if (sf.channels < 1) {
    if (p_info != nullptr) *p_info = info;
    *p_error = "cannot read audio file: its header declares no channels";
    return nullptr;
  }
  if (sf.samplerate < ZQ_AUDIO_IO_MIN_RATE || sf.samplerate > ZQ_AUDIO_IO_MAX_RATE) {
    if (p_info != nullptr) *p_info = info;
    *p_error = "cannot read audio file: its header declares a sample rate of " + std::to_string(sf.samplerate) +
               " Hz, and only " + range + " is read (the file is damaged or not a recording)";
    return nullptr;
  }
  // libsndfile shortens a length that runs past the end of the file to
  // what is there; the header's own length is what the file must hold.
  const int64_t header_frames = declaredFrames(declared, sf);
  if (sf.seekable && header_frames > info.frames) info.frames = header_frames;
  if (info.frames >= 0) {
    const double at_target = std::round(static_cast<double>(info.frames) * target_rate / sf.samplerate);
    info.expectedSamples = at_target < 9.0e18 ? static_cast<int64_t>(at_target) : -1;
  }
  if (p_info != nullptr) *p_info = info;

  // A length is checked only where it is a fact: a seekable file, and not
  // MPEG audio, whose declared length is an estimate from its bit rate.
  const bool estimated = (sf.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG;
  reader->m_expectedFrames = (sf.seekable && !estimated) ? info.frames : -1;
  reader->m_declaredFrames = info.frames;
  reader->m_seekable = sf.seekable != 0;
  reader->m_channels = sf.channels;
  reader->m_fileRate = sf.samplerate;
  reader->m_blockFrames = std::clamp<size_t>(kInterleavedLimit / static_cast<size_t>(sf.channels), 1,
                                             ZQ_AUDIO_IO_BLOCK_SAMPLES);
  reader->m_interleaved.resize(reader->m_blockFrames * static_cast<size_t>(sf.channels));
  reader->m_mono.resize(reader->m_blockFrames);
  if (sf.samplerate != target_rate) {
    soxr_error_t error = nullptr;
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    reader->m_resampler = soxr_create(sf.samplerate, target_rate, 1, &error, nullptr, &quality, nullptr);
    if (error == nullptr && reader->m_resampler != nullptr) {
      error = soxr_set_input_fn(reader->m_resampler, &AudioReader::supplyInput, reader.get(), reader->m_blockFrames);
    }
    if (error != nullptr || reader->m_resampler == nullptr) {
      *p_error = std::string("cannot create the resampler: ") + (error != nullptr ? error : "out of memory");
      return nullptr;
    }
    reader->m_resampled.resize(ZQ_AUDIO_IO_BLOCK_SAMPLES);
  }
  return reader;
}

AudioReader::~AudioReader() {
  if (m_resampler != nullptr) soxr_delete(m_resampler);
  if (m_file != nullptr) sf_close(m_file);
}

void AudioReader::fail(const std::string &why) {
  m_failed = true;
  m_error = why;
}

int64_t AudioReader::decodeBlock(size_t limit) {
  if (m_failed) return -1;
  if (m_inputEnded) return 0;
  limit = std::min(limit, m_blockFrames);
  const sf_count_t got = sf_readf_float(m_file, m_interleaved.data(), static_cast<sf_count_t>(limit));
  const int code = sf_error(m_file);
  // The frames before a fault in this block are good samples: they are
  // handed on, and the fault is reported once they are out (the input ends
  // here, so a resampler flushes its tail first).
  const size_t frames = got > 0 ? static_cast<size_t>(got) : 0;
  const size_t channels = static_cast<size_t>(m_channels);
  std::string fault;
  size_t good = 0;
  for (; good < frames; ++good) {
    float sum = 0.0f;
    for (size_t c = 0; c < channels; ++c) {
      const float value = m_interleaved[good * channels + c];
      if (!std::isfinite(value)) {
        const int64_t at = m_framesDecoded + static_cast<int64_t>(good);
        fault = "frame " + std::to_string(at) + " (" + secondsText(at, m_fileRate) + "), channel " +
                std::to_string(c + 1) +
                " holds a sample that is not a finite number (NaN or infinity): the file is damaged";
        break;
      }
      sum += value;
    }
    if (!fault.empty()) break;
    m_mono[good] = sum / static_cast<float>(m_channels);
  }
  m_framesDecoded += static_cast<int64_t>(good);
  if (fault.empty() && (got < 0 || code != SF_ERR_NO_ERROR)) {
    fault = "decoding failed after " + std::to_string(m_framesDecoded) + " frames (" +
            secondsText(m_framesDecoded, m_fileRate) + "): " + sf_error_number(code);
  }
  if (!fault.empty()) {
    m_faultFound = true;
  } else if (got == 0 && m_expectedFrames >= 0 && m_framesDecoded < m_expectedFrames) {
    fault = "the decoder stopped after " + std::to_string(m_framesDecoded) + " of the " +
            std::to_string(m_expectedFrames) + " frames the header declares (" +
            secondsText(m_framesDecoded, m_fileRate) + " of " + secondsText(m_expectedFrames, m_fileRate) +
            "): the file is damaged or truncated";
  }
  if (!fault.empty() || got == 0) {
    m_inputEnded = true;
    m_error = fault;  // reported once the samples before it are delivered
  }
  return static_cast<int64_t>(good);
}

size_t AudioReader::supplyInput(void *p_state, soxr_in_t *p_data, size_t requested) {
  AudioReader *p_reader = static_cast<AudioReader *>(p_state);
  int64_t got = -1;
  try {  // nothing may unwind through the resampler's C frames
    got = p_reader->decodeBlock(requested);
  } catch (const std::exception &) {
    p_reader->m_failed = true;
    p_reader->m_error = "out of memory while decoding";
  }
  // A null pointer with no data tells the resampler the input failed; a
  // valid one with no data that the input ended (and the tail may flush).
  *p_data = got < 0 ? nullptr : p_reader->m_mono.data();
  return got < 0 ? 0 : static_cast<size_t>(got);
}

size_t AudioReader::readDirect(int16_t *p_out, size_t max) {
  size_t produced = 0;
  while (produced < max) {
    if (m_monoPos == m_monoCount) {
      const int64_t got = decodeBlock(m_blockFrames);
      if (got <= 0) break;
      m_monoPos = 0;
      m_monoCount = static_cast<size_t>(got);
    }
    const size_t take = std::min(max - produced, m_monoCount - m_monoPos);
    for (size_t i = 0; i < take; ++i) p_out[produced + i] = toPcm16(m_mono[m_monoPos + i]);
    m_monoPos += take;
    produced += take;
  }
  return produced;
}

size_t AudioReader::readResampled(int16_t *p_out, size_t max) {
  const size_t done = soxr_output(m_resampler, m_resampled.data(), max);
  if (done == 0 && !m_failed) {
    const soxr_error_t error = soxr_error(m_resampler);
    if (error != nullptr) fail(std::string("resampling failed: ") + error);
  }
  for (size_t i = 0; i < done; ++i) p_out[i] = toPcm16(m_resampled[i]);
  return done;
}

bool AudioReader::seek(int64_t frame, std::string *p_error) {
  if (m_failed || m_faultFound) {
    *p_error = m_error;
    return false;
  }
  if (m_resampler != nullptr) {
    *p_error = "cannot seek in a file that is resampled (" + std::to_string(m_fileRate) +
               " Hz): its pieces would not join up as one reading does";
    return false;
  }
  if (!m_seekable || m_declaredFrames < 0) {
    *p_error = "cannot seek: the input is not a seekable file of known length";
    return false;
  }
  if (frame < 0 || frame > m_declaredFrames) {
    *p_error = "cannot seek to frame " + std::to_string(frame) + ": the file declares " +
               std::to_string(m_declaredFrames) + " frames";
    return false;
  }
  if (sf_seek(m_file, static_cast<sf_count_t>(frame), SEEK_SET) != static_cast<sf_count_t>(frame)) {
    *p_error = "cannot seek to frame " + std::to_string(frame) + ": " + sf_strerror(m_file);
    return false;
  }
  m_framesDecoded = frame;
  m_inputEnded = false;
  m_error.clear();
  m_monoPos = 0;
  m_monoCount = 0;
  return true;
}

int64_t AudioReader::read(int16_t *p_out, size_t max, std::string *p_error) {
  max = std::min<size_t>(max, ZQ_AUDIO_IO_BLOCK_SAMPLES);
  if (!m_failed && max > 0) {
    const size_t produced = m_resampler != nullptr ? readResampled(p_out, max) : readDirect(p_out, max);
    if (produced > 0) return static_cast<int64_t>(produced);
  }
  if (m_failed || !m_error.empty()) {
    m_failed = true;
    *p_error = m_error;
    return -1;
  }
  return 0;
}

}  // namespace zq_audio_io
