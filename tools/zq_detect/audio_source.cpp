#include "audio_source.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zq_detect {

namespace {

int16_t toPcm16(float value) {
  // libsndfile normalises 16-bit PCM by 32768, so this restores such input exactly.
  float scaled = std::nearbyint(value * 32768.0f);
  if (!(scaled >= -32768.0f)) return scaled > 0.0f ? 32767 : -32768;  // also NaN
  if (scaled > 32767.0f) return 32767;
  return static_cast<int16_t>(scaled);
}

struct SndFileCloser {
  void operator()(SNDFILE *p_file) const { sf_close(p_file); }
};
struct SoxrDeleter {
  void operator()(soxr *p_resampler) const { soxr_delete(p_resampler); }
};

class AudioFileSource : public SampleSource {
 public:
  AudioFileSource(const std::string &path, int engine_rate, AudioFileInfo *p_info) {
    SF_INFO info{};
    SNDFILE *p_file = sf_open(path.c_str(), SFM_READ, &info);
    if (p_file == nullptr) {
      throw std::runtime_error(std::string("cannot read audio file: ") + sf_strerror(nullptr));
    }
    m_file.reset(p_file);
    if (p_info != nullptr) {
      p_info->sampleRate = info.samplerate;
      p_info->channels = info.channels;
      p_info->frames = info.frames;
    }
    if (info.channels < 1 || info.samplerate < 1) {
      throw std::runtime_error("audio file has no channels or no sample rate");
    }
    m_channels = info.channels;
    m_fileRate = info.samplerate;
    m_engineRate = engine_rate;
    m_totalSamples = info.frames < 0 ? -1
                     : static_cast<int64_t>(std::llround(static_cast<double>(info.frames) *
                                                         engine_rate / info.samplerate));
    if (m_fileRate != m_engineRate) {
      soxr_error_t error = nullptr;
      soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      m_resampler.reset(soxr_create(m_fileRate, m_engineRate, 1, &error, nullptr, &quality, nullptr));
      if (error != nullptr || !m_resampler) {
        throw std::runtime_error(std::string("cannot create resampler: ") + soxr_strerror(error));
      }
    }
    m_interleaved.resize(kBlockFrames * static_cast<size_t>(m_channels));
    m_mono.resize(kBlockFrames);
  }

  size_t read(int16_t *p_out, size_t max) override {
    size_t produced = 0;
    while (produced < max) {
      if (m_pendingPos == m_pending.size()) {
        if (!refill()) break;
      }
      size_t take = std::min(max - produced, m_pending.size() - m_pendingPos);
      std::copy(m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingPos),
                m_pending.begin() + static_cast<std::ptrdiff_t>(m_pendingPos + take), p_out + produced);
      m_pendingPos += take;
      produced += take;
    }
    return produced;
  }

  int64_t totalSamples() const override { return m_totalSamples; }

 private:
  static constexpr size_t kBlockFrames = 4096;

  // Decodes (and resamples) the next block into m_pending; false at the end.
  bool refill() {
    m_pending.clear();
    m_pendingPos = 0;
    while (m_pending.empty()) {
      if (m_finished) return false;
      sf_count_t frames = 0;
      if (!m_inputDone) {
        frames = sf_readf_float(m_file.get(), m_interleaved.data(), static_cast<sf_count_t>(kBlockFrames));
        if (frames < 0 || (frames == 0 && sf_error(m_file.get()) != SF_ERR_NO_ERROR)) {
          throw std::runtime_error(std::string("error while decoding: ") + sf_strerror(m_file.get()));
        }
        if (frames == 0) m_inputDone = true;
        for (sf_count_t f = 0; f < frames; ++f) {
          float sum = 0.0f;
          for (int c = 0; c < m_channels; ++c) sum += m_interleaved[static_cast<size_t>(f) * m_channels + c];
          m_mono[static_cast<size_t>(f)] = sum / static_cast<float>(m_channels);
        }
      }
      if (!m_resampler) {
        if (m_inputDone) m_finished = true;
        for (sf_count_t f = 0; f < frames; ++f) m_pending.push_back(toPcm16(m_mono[static_cast<size_t>(f)]));
        continue;
      }
      // Room for the resampled block plus the filter's tail on the final flush.
      size_t room = static_cast<size_t>(std::ceil(static_cast<double>(kBlockFrames) * m_engineRate / m_fileRate)) + 1024;
      m_resampled.resize(room);
      size_t used = 0, done = 0;
      soxr_error_t error = soxr_process(m_resampler.get(), m_inputDone ? nullptr : m_mono.data(),
                                        static_cast<size_t>(frames), &used, m_resampled.data(), room, &done);
      if (error != nullptr) throw std::runtime_error(std::string("resampling failed: ") + error);
      if (m_inputDone && done == 0) m_finished = true;
      for (size_t i = 0; i < done; ++i) m_pending.push_back(toPcm16(m_resampled[i]));
    }
    return true;
  }

  std::unique_ptr<SNDFILE, SndFileCloser> m_file;
  std::unique_ptr<soxr, SoxrDeleter> m_resampler;
  int m_channels = 0;
  int m_fileRate = 0;
  int m_engineRate = 0;
  int64_t m_totalSamples = -1;
  bool m_inputDone = false;
  bool m_finished = false;
  std::vector<float> m_interleaved;
  std::vector<float> m_mono;
  std::vector<float> m_resampled;
  std::vector<int16_t> m_pending;
  size_t m_pendingPos = 0;
};

class RawPcmSource : public SampleSource {
 public:
  explicit RawPcmSource(std::FILE *p_stream) : m_stream(p_stream) {}

  size_t read(int16_t *p_out, size_t max) override {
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
    size_t samples = got / 2;  // a trailing odd byte cannot form a sample
    for (size_t i = 0; i < samples; ++i) {
      uint16_t u = static_cast<uint16_t>(m_bytes[2 * i] | (m_bytes[2 * i + 1] << 8));
      p_out[i] = static_cast<int16_t>(u);
    }
    return samples;
  }

  int64_t totalSamples() const override { return -1; }

 private:
  std::FILE *m_stream;
  std::vector<unsigned char> m_bytes;
};

}  // namespace

std::unique_ptr<SampleSource> openAudioFile(const std::string &path, int engine_rate, AudioFileInfo *p_info) {
  return std::make_unique<AudioFileSource>(path, engine_rate, p_info);
}

std::unique_ptr<SampleSource> openRawPcm(std::FILE *p_stream) {
  return std::make_unique<RawPcmSource>(p_stream);
}

}  // namespace zq_detect
