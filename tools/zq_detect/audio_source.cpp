/*
 * Provides two SampleSource implementations, returned by openAudioFile and openRawPcm. One pulls
 * decoded samples from the zqAudioIo reader in blocks; the other assembles little-endian 16-bit
 * pairs read from a stdio stream. Callers call read until it returns 0. Each source keeps state
 * across calls: a stored read error, a warn-once flag and a reused byte buffer.
 */
#include "audio_source.h"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "zq_audio_io.h"

namespace zq_detect {

namespace {

class AudioFileSource : public SampleSource {
 public:
  // When the open fails, the constructor throws and the destructor never runs, so zqAudioIo_Close
  // is not called on a null reader.
  AudioFileSource(const std::string &path, int engine_rate, AudioFileInfo *p_info) {
    zqAudioIoInfo info;
    char error[512] = "";
    m_reader = zqAudioIo_Open(path.c_str(), engine_rate, &info, error, sizeof error);
    if (p_info != nullptr) {
      p_info->sampleRate = info.sampleRate;
      p_info->channels = info.channels;
      p_info->frames = info.frames;
    }
    if (m_reader == nullptr) throw std::runtime_error(error);
    m_totalSamples = info.expectedSamples;
  }
  ~AudioFileSource() override { zqAudioIo_Close(m_reader); }
  AudioFileSource(const AudioFileSource &) = delete;
  AudioFileSource &operator=(const AudioFileSource &) = delete;

  // One call may take several reader calls, since each asks for at most ZQ_AUDIO_IO_BLOCK_SAMPLES.
  size_t read(int16_t *p_out, size_t max) override {
    size_t produced = 0;
    while (produced < max) {
      if (!m_error.empty()) {
        // What came before the fault goes out first; the fault with the next call.
        if (produced > 0) break;
        throw std::runtime_error(m_error);
      }
      const size_t want = std::min<size_t>(max - produced, ZQ_AUDIO_IO_BLOCK_SAMPLES);
      int32_t count = 0;
      char error[512] = "";
      if (zqAudioIo_Read(m_reader, p_out + produced, static_cast<int32_t>(want), &count, error, sizeof error) !=
          ZQ_AUDIO_IO_OK) {
        // The message is stored and the loop goes round again. The check at its top then returns
        // the samples gathered so far or, with none, throws. m_error is never cleared, so every
        // later call throws too.
        m_error = error;
        continue;
      }
      // A zero count marks the end of the file, and a short return follows.
      if (count == 0) break;
      produced += static_cast<size_t>(count);
    }
    return produced;
  }

  int64_t totalSamples() const override { return m_totalSamples; }

 private:
  zqAudioIoReader *m_reader = nullptr;
  int64_t m_totalSamples = -1;
  std::string m_error;
};

class RawPcmSource : public SampleSource {
 public:
  RawPcmSource(std::FILE *p_stream, std::function<void()> on_odd_byte)
      : m_stream(p_stream), m_onOddByte(std::move(on_odd_byte)) {}

  size_t read(int16_t *p_out, size_t max) override {
    // The buffer is a member, so its storage is reused from call to call.
    m_bytes.resize(max * 2);
    size_t got = 0;
    // A pipe delivers short reads; keep reading until the request is met or
    // the stream ends, so frames are never split by the transport.
    while (got < m_bytes.size()) {
      size_t n = std::fread(m_bytes.data() + got, 1, m_bytes.size() - got, m_stream);
      if (n == 0) {
        if (std::ferror(m_stream)) throw std::runtime_error("error while reading standard input");
        break;
      }
      got += n;
    }
    // Because the loop above reads until the request is met or the stream ends, an odd byte count
    // can only occur at the end. Seven bytes give three samples, and the last byte is dropped.
    if (got % 2 != 0 && !m_warned) {
      m_warned = true;
      if (m_onOddByte) m_onOddByte();
    }
    size_t samples = got / 2;
    for (size_t i = 0; i < samples; ++i) {
      // The low byte comes first: bytes 0xFF, 0xFF give 65535, which is -1 as int16_t.
      uint16_t u = static_cast<uint16_t>(m_bytes[2 * i] | (m_bytes[2 * i + 1] << 8));
      p_out[i] = static_cast<int16_t>(u);
    }
    return samples;
  }

  int64_t totalSamples() const override { return -1; }

 private:
  std::FILE *m_stream;
  std::function<void()> m_onOddByte;
  bool m_warned = false;
  std::vector<unsigned char> m_bytes;
};

}  // namespace

std::unique_ptr<SampleSource> openAudioFile(const std::string &path, int engine_rate, AudioFileInfo *p_info) {
  return std::make_unique<AudioFileSource>(path, engine_rate, p_info);
}

std::unique_ptr<SampleSource> openRawPcm(std::FILE *p_stream, std::function<void()> on_odd_byte) {
  return std::make_unique<RawPcmSource>(p_stream, std::move(on_odd_byte));
}

}  // namespace zq_detect
