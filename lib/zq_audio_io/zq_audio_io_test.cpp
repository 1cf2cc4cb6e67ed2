// Table tests of libzq_audio_io's C interface on files written here with
// libsndfile: formats and rates, headers that lie about their rate, files
// damaged so the decoder stops early, non-finite samples, and a folder.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "zq_audio_io.h"
#include "zq_declared_length.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/zq_audio_io_test_XXXXXX";
    m_path = ::mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  std::string file(const std::string &name) const { return m_path + "/" + name; }
  const std::string &path() const { return m_path; }

 private:
  std::string m_path;
};

// Writes interleaved samples (channels per frame) to path with libsndfile in
// the given format.
void writeFloats(const std::string &path, int format, int rate, int channels, const std::vector<float> &interleaved) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE *p_file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(p_file, nullptr) << sf_strerror(nullptr);
  if (p_file == nullptr) return;
  const sf_count_t frames = static_cast<sf_count_t>(interleaved.size() / static_cast<size_t>(channels));
  EXPECT_EQ(sf_writef_float(p_file, interleaved.data(), frames), frames);
  sf_close(p_file);
}

// A sine of amplitude 0.5 at hz, the same in every channel, written with
// libsndfile in the given format.
std::string writeSine(const std::string &path, int format, int rate, int channels, double seconds, double hz = 440.0) {
  const sf_count_t frames = static_cast<sf_count_t>(seconds * rate);
  std::vector<float> block(static_cast<size_t>(frames) * static_cast<size_t>(channels));
  for (sf_count_t f = 0; f < frames; ++f) {
    const float value = static_cast<float>(0.5 * std::sin(2 * kPi * hz * static_cast<double>(f) / rate));
    for (int c = 0; c < channels; ++c) block[static_cast<size_t>(f * channels + c)] = value;
  }
  writeFloats(path, format, rate, channels, block);
  return path;
}

// Noise, so that a lossy codec has data to spread over every page.
std::string writeNoise(const std::string &path, int format, int rate, double seconds) {
  std::vector<float> block(static_cast<size_t>(seconds * rate));
  uint32_t state = 12345;
  for (float &v : block) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<double>(state >> 8) / (1 << 24) - 0.5);
  }
  writeFloats(path, format, rate, 1, block);
  return path;
}

std::vector<char> readBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string &path, const std::vector<char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void putLe32(std::vector<char> *p_bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*p_bytes)[at + static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

struct ReadOutcome {
  std::vector<int16_t> samples;
  int32_t status = ZQ_AUDIO_IO_OK;  // of the last read
  std::string error;
  int32_t largestBlock = 0;
  int64_t framesDecoded = 0;
};

// Reads until the end or an error, asking for more than a block each time.
ReadOutcome readAll(zqAudioIoReader *p_reader) {
  ReadOutcome out;
  std::vector<int16_t> block(3 * ZQ_AUDIO_IO_BLOCK_SAMPLES);
  char error[512] = "";
  for (int guard = 0; guard < 1000000; ++guard) {
    int32_t count = -1;
    out.status = zqAudioIo_Read(p_reader, block.data(), static_cast<int32_t>(block.size()), &count, error, sizeof error);
    if (out.status != ZQ_AUDIO_IO_OK) {
      EXPECT_EQ(count, 0);
      out.error = error;
      break;
    }
    if (count == 0) break;
    out.largestBlock = std::max(out.largestBlock, count);
    out.samples.insert(out.samples.end(), block.begin(), block.begin() + count);
  }
  out.framesDecoded = zqAudioIo_FramesDecoded(p_reader);
  return out;
}

double rms(const std::vector<int16_t> &samples, size_t skip) {
  double sum = 0;
  size_t n = 0;
  for (size_t i = skip; i + skip < samples.size(); ++i, ++n) sum += static_cast<double>(samples[i]) * samples[i];
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

struct FormatCase {
  const char *name;
  int format;
  int rate;
  int channels;
  double rmsTolerance;  // of the 0.5 sine's RMS, 11585
};

TEST(ZqAudioIo, ReadsFormatsRatesAndChannelsAsMonoAtTheTargetRate) {
  const FormatCase cases[] = {
      {"pcm16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 2},
      {"pcm_u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 16000, 1, 120},  // written at 127/128,
      {"rate8k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 60},
      {"rate44k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 60},
      {"float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 48000, 1, 60},
      {"stereo.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 2, 2},
      {"mono.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 1, 400},
      {"six.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 32000, 6, 60},
  };
  TempDir dir;
  for (const FormatCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeSine(dir.file(c.name), c.format, c.rate, c.channels, 1.0);
    zqAudioIoInfo info;
    char error[256] = "";
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, &info, error, sizeof error);
    ASSERT_NE(p_reader, nullptr) << error;
    EXPECT_EQ(info.sampleRate, c.rate);
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.frames, c.rate);
    EXPECT_EQ(info.expectedSamples, 16000);
    ReadOutcome out = readAll(p_reader);
    zqAudioIo_Close(p_reader);
    EXPECT_EQ(out.status, ZQ_AUDIO_IO_OK) << out.error;
    EXPECT_EQ(out.framesDecoded, c.rate);
    EXPECT_LE(out.largestBlock, ZQ_AUDIO_IO_BLOCK_SAMPLES);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), 16000.0, 1.0);
    EXPECT_NEAR(rms(out.samples, 400), 0.5 * 32768 / std::sqrt(2.0), c.rmsTolerance);
  }
}

TEST(ZqAudioIo, SixteenBitPcmAtTheTargetRateIsReadExactly) {
  TempDir dir;
  const std::string path = dir.file("exact.wav");
  SF_INFO info{};
  info.samplerate = 16000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *p_file = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(p_file, nullptr);
  // Left and right differ; the mean of two 16-bit values rounds to nearest.
  const std::vector<int16_t> interleaved = {-32768, -32768, 32767, 32767, 100, 201, -7, 8, 1000, -1000};
  sf_writef_short(p_file, interleaved.data(), 5);
  sf_close(p_file);
  zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, nullptr, nullptr, 0);
  ASSERT_NE(p_reader, nullptr);
  ReadOutcome out = readAll(p_reader);
  zqAudioIo_Close(p_reader);
  EXPECT_EQ(out.samples, (std::vector<int16_t>{-32768, 32767, 150, 0, 0}));
}

TEST(ZqAudioIo, RefusesRatesNoRecordingHasBeforeReadingAnything) {
  TempDir dir;
  const std::string good = writeSine(dir.file("good.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1.0);
  struct Case {
    uint32_t claimedRate;
    const char *expected;
  } cases[] = {{1, "declares a sample rate of 1 Hz"},
               {999, "declares a sample rate of 999 Hz"},
               {768001, "declares a sample rate of 768001 Hz"},
               {2147483647u, "declares a sample rate of 2147483647 Hz"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.claimedRate);
    std::vector<char> bytes = readBytes(good);
    putLe32(&bytes, 24, c.claimedRate);      // fmt chunk: sample rate
    putLe32(&bytes, 28, c.claimedRate * 2);  // and byte rate (16-bit mono)
    const std::string path = dir.file("lies.wav");
    writeBytes(path, bytes);
    zqAudioIoInfo info;
    char error[256] = "";
    EXPECT_EQ(zqAudioIo_Open(path.c_str(), 48000, &info, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
    EXPECT_NE(std::string(error).find("1000 to 768000 Hz"), std::string::npos) << error;
    EXPECT_EQ(static_cast<uint32_t>(info.sampleRate), c.claimedRate);
  }
  // The target rate obeys the same range.
  for (int32_t target : {0, -16000, 999, 768001}) {
    char error[256] = "";
    EXPECT_EQ(zqAudioIo_Open(good.c_str(), target, nullptr, error, sizeof error), nullptr) << target;
    EXPECT_NE(std::string(error).find("the rate must be 1000 to 768000 Hz"), std::string::npos) << error;
  }
}

// The lowest and highest rates accepted, in both directions: every read stays
// within one block, however far apart the rates are.
TEST(ZqAudioIo, ResamplesTheExtremeRatesInBoundedBlocks) {
  TempDir dir;
  struct Case {
    int fileRate;
    int targetRate;
  } cases[] = {{1000, 768000}, {768000, 1000}, {1000, 48000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.fileRate) + " -> " + std::to_string(c.targetRate));
    const std::string path = writeSine(dir.file("edge.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.fileRate, 1, 2.0,
                                       100.0);
    zqAudioIoInfo info;
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), c.targetRate, &info, nullptr, 0);
    ASSERT_NE(p_reader, nullptr);
    ReadOutcome out = readAll(p_reader);
    zqAudioIo_Close(p_reader);
    EXPECT_EQ(out.status, ZQ_AUDIO_IO_OK) << out.error;
    EXPECT_LE(out.largestBlock, ZQ_AUDIO_IO_BLOCK_SAMPLES);
    if (info.expectedSamples > ZQ_AUDIO_IO_BLOCK_SAMPLES) {
      EXPECT_EQ(out.largestBlock, ZQ_AUDIO_IO_BLOCK_SAMPLES);
    }
    EXPECT_NEAR(static_cast<double>(out.samples.size()), static_cast<double>(info.expectedSamples), 1.0);
    EXPECT_EQ(info.expectedSamples, 2 * c.targetRate);
  }
}

// Files whose decoder gives up part-way: the samples before the damage come
// out, then the read fails instead of ending as if the recording were shorter.
// (A truncated Ogg loses the last page, which holds its length: libsndfile
// then declares none, and such a file ends where its data ends.)
TEST(ZqAudioIo, ADecodeThatEndsShortOfTheDeclaredLengthIsAnError) {
  TempDir dir;
  struct Case {
    const char *name;
    int format;
    bool truncate;  // else 2000 bytes in the middle are overwritten
    const char *expected;
  } cases[] = {{"damaged.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, false,
                "of the 320000 frames the header declares ("},
               {"damaged.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, false, "decoding failed after"},
               {"truncated.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, true, "decoding failed after"},
               // libsndfile itself takes a cut WAV for a shorter one.
               {"truncated.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, true,
                "of the 320000 frames the header declares ("},
               {"truncated-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, true,
                "of the 320000 frames the header declares ("},
               // Every container that declares a length: libsndfile shortens
               // each to what a cut file holds.
               {"truncated.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, true,
                "of the 320000 frames the header declares ("},
               {"truncated.aifc", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, true,
                "of the 320000 frames the header declares ("},
               {"truncated.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, true,
                "of the 320000 frames the header declares ("},
               {"truncated.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, true,
                "of the 320000 frames the header declares ("},
               {"truncated-ulaw.au", SF_FORMAT_AU | SF_FORMAT_ULAW, true,
                "of the 320000 frames the header declares ("},
               {"truncated.rf64", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, true,
                "of the 320000 frames the header declares ("},
               {"truncated-rifx.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, true,
                "of the 320000 frames the header declares ("}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeNoise(dir.file(c.name), c.format, 16000, 20.0);
    std::vector<char> bytes = readBytes(path);
    const size_t middle = bytes.size() / 2;
    if (c.truncate) {
      bytes.resize(middle);
    } else {
      for (size_t i = middle; i < middle + 2000; ++i) bytes[i] = static_cast<char>(0x55);
    }
    writeBytes(path, bytes);
    zqAudioIoInfo info;
    char error[256] = "";
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, &info, error, sizeof error);
    ASSERT_NE(p_reader, nullptr) << error;
    EXPECT_EQ(info.frames, 20 * 16000);
    ReadOutcome out = readAll(p_reader);
    EXPECT_EQ(out.status, ZQ_AUDIO_IO_ERROR);
    EXPECT_NE(out.error.find(c.expected), std::string::npos) << out.error;
    EXPECT_GT(out.samples.size(), 16000u * 3);
    EXPECT_LT(out.framesDecoded, 20 * 16000);
    EXPECT_EQ(static_cast<int64_t>(out.samples.size()), out.framesDecoded);
    // The error stays.
    int16_t sample;
    int32_t count = -1;
    EXPECT_EQ(zqAudioIo_Read(p_reader, &sample, 1, &count, nullptr, 0), ZQ_AUDIO_IO_ERROR);
    EXPECT_EQ(count, 0);
    zqAudioIo_Close(p_reader);
  }
}

void putBe32(std::vector<char> *p_bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*p_bytes)[at + static_cast<size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// A file whose writer could not go back to fill in its size (a pipe, a live
// capture: sox, ffmpeg and GStreamer leave 0, 0xFFFFFFFF or a large
// placeholder) leaves it open; such a file is whole, and is read to the end
// of its data without an error. A size of 0 read literally gave "0.00 s, no
// incidents"; a placeholder taken as declared gave "damaged or truncated".
TEST(ZqAudioIo, AHeaderThatLeavesItsLengthOpenIsReadToTheEnd) {
  TempDir dir;
  struct Case {
    const char *name;
    int format;
    const char *chunk;   // whose size field follows it; null: the AU header's size at offset 8
    uint32_t size;
    bool bigEndian;
  } cases[] = {
      {"open.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "data", 0xFFFFFFFFu, false},
      {"zero.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "data", 0, false},
      {"zero-riff-too.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "RIFF", 0, false},  // and data below
      {"gstreamer.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, "data", 0x7FFF0000u, false},
      {"zero-float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, "data", 0, false},
      {"zero-rifx.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_BIG, "data", 0, true},
      {"open.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, nullptr, 0xFFFFFFFFu, true},
      {"zero.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, nullptr, 0, true},
      {"sox-pipe.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, "COMM", 0, true},  // frames 0x3F800000
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeNoise(dir.file(c.name), c.format, 16000, 2.0);
    std::vector<char> bytes = readBytes(path);
    const auto put = [&](size_t at, uint32_t value) {
      if (c.bigEndian) {
        putBe32(&bytes, at, value);
      } else {
        putLe32(&bytes, at, value);
      }
    };
    if (c.chunk == nullptr) {
      put(8, c.size);
    } else {
      const std::string id = c.chunk;
      const auto at = std::search(bytes.begin(), bytes.end(), id.begin(), id.end());
      ASSERT_NE(at, bytes.end());
      const size_t where = static_cast<size_t>(at - bytes.begin());
      if (id == "COMM") {
        put(where + 10, 0x3F800000u);  // the frame count, as sox writes it to a pipe
        put(4, 0x7F000000u);
      } else if (id == "RIFF") {
        put(where + 4, 0);
        const std::string data_id = "data";
        const auto data = std::search(bytes.begin(), bytes.end(), data_id.begin(), data_id.end());
        ASSERT_NE(data, bytes.end());
        put(static_cast<size_t>(data - bytes.begin()) + 4, 0);
      } else {
        put(where + 4, c.size);
      }
    }
    writeBytes(path, bytes);
    zqAudioIoInfo info;
    char error[256] = "";
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, &info, error, sizeof error);
    ASSERT_NE(p_reader, nullptr) << error;
    EXPECT_EQ(info.expectedSamples, 2 * 16000);
    ReadOutcome out = readAll(p_reader);
    EXPECT_EQ(out.status, ZQ_AUDIO_IO_OK) << out.error;
    EXPECT_EQ(out.samples.size(), 2u * 16000u);
    zqAudioIo_Close(p_reader);
  }
}

// Headers cut or lying in every way the length parser meets: it never reads
// outside what it was given and never claims a length it did not find.
TEST(ZqAudioIo, TheHeaderParserStaysInsideItsBytes) {
  const std::vector<std::string> heads = {
      std::string("RIFF\0\0\0\0WAVEfmt \xff\xff\xff\xff", 20), std::string("RIFF\0\0\0\0WAVEdata", 16),
      std::string("RF64\0\0\0\0WAVEdata\0\0\0\0", 20), std::string("FORM\0\0\0\0AIFFCOMM\0\0\0\x12", 20),
      std::string(".snd\0\0\0\x18", 8), std::string("riff", 4) + std::string(20, '\0') + "wave" + std::string(12, '\0')};
  for (const std::string &head : heads) {
    for (size_t count = 0; count <= head.size(); ++count) {
      std::vector<uint8_t> bytes(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(count));
      const zq_audio_io::DeclaredLength d =
          zq_audio_io::findDeclaredLength(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 1000);
      EXPECT_NE(d.kind, zq_audio_io::DeclaredLength::kDeclared) << head.substr(0, 4) << " " << count;
    }
  }
}

TEST(ZqAudioIo, ANonFiniteSampleIsAnErrorNamingWhere) {
  TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float bad;
    int target;
  } cases[] = {{nan, 16000}, {-inf, 16000}, {nan, 8000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.bad) + " at " + std::to_string(c.target));
    const std::string path = dir.file("nan.wav");
    std::vector<float> block(2 * 16000, 0.01f);
    block[2 * 10000 + 1] = c.bad;  // frame 10000, right channel
    writeFloats(path, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, block);
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), c.target, nullptr, nullptr, 0);
    ASSERT_NE(p_reader, nullptr);
    ReadOutcome out = readAll(p_reader);
    EXPECT_EQ(out.status, ZQ_AUDIO_IO_ERROR);
    EXPECT_NE(out.error.find("frame 10000 (0.62 s), channel 2 holds a sample that is not a finite number"),
              std::string::npos)
        << out.error;
    // Every frame before the fault comes out, none after it, and none is
    // full scale; the reader stays failed.
    EXPECT_EQ(out.framesDecoded, 10000);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), 10000.0 * c.target / 16000, 1.0);
    for (int16_t s : out.samples) ASSERT_LT(std::abs(static_cast<int>(s)), 1000);
    EXPECT_EQ(zqAudioIo_Seek(p_reader, 0, nullptr, 0), ZQ_AUDIO_IO_ERROR);
    zqAudioIo_Close(p_reader);
  }
}

TEST(ZqAudioIo, InputsThatAreNotAudioFilesAreNamed) {
  TempDir dir;
  const std::string text = dir.file("notes.wav");
  writeBytes(text, {'n', 'o', 't', ' ', 'a', 'u', 'd', 'i', 'o'});
  const std::string empty = dir.file("empty.wav");
  writeBytes(empty, {});
  struct Case {
    std::string path;
    const char *expected;
  } cases[] = {{dir.path(), "is a folder, not an audio file"},
               {dir.path() + "/", "is a folder, not an audio file"},
               {dir.file("missing.wav"), "cannot read audio file"},
               {text, "cannot read audio file"},
               {empty, "cannot read audio file"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    zqAudioIoInfo info;
    char error[256] = "";
    EXPECT_EQ(zqAudioIo_Open(c.path.c_str(), 16000, &info, error, sizeof error), nullptr);
    EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
    EXPECT_EQ(info.frames, -1);
  }
}

// A reading from any frame gives the same samples as the whole reading from
// that frame on, so pieces read by several readers join up exactly.
TEST(ZqAudioIo, SeekingAFileReadAtItsOwnRateStartsThereExactly) {
  TempDir dir;
  struct Case {
    const char *name;
    int format;
    int channels;
  } cases[] = {{"seek.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2},
               {"seek.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1},
               {"seek.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = writeSine(dir.file(c.name), c.format, 16000, c.channels, 3.0, 331.0);
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, nullptr, nullptr, 0);
    ASSERT_NE(p_reader, nullptr);
    const std::vector<int16_t> whole = readAll(p_reader).samples;
    ASSERT_EQ(whole.size(), 48000u);
    for (int64_t frame : {int64_t{0}, int64_t{1}, int64_t{12345}, int64_t{47999}, int64_t{48000}, int64_t{4096}}) {
      SCOPED_TRACE(frame);
      char error[256] = "";
      ASSERT_EQ(zqAudioIo_Seek(p_reader, frame, error, sizeof error), ZQ_AUDIO_IO_OK) << error;
      ReadOutcome rest = readAll(p_reader);
      EXPECT_EQ(rest.status, ZQ_AUDIO_IO_OK) << rest.error;
      EXPECT_EQ(rest.framesDecoded, 48000);
      EXPECT_TRUE(rest.samples == std::vector<int16_t>(whole.begin() + frame, whole.end()));
    }
    zqAudioIo_Close(p_reader);
  }
}

TEST(ZqAudioIo, SeekingIsRefusedWhereItCannotJoinUp) {
  TempDir dir;
  const std::string path = writeSine(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 1.0);
  struct Case {
    int target;
    int64_t frame;
    const char *expected;
  } cases[] = {{8000, 0, "cannot seek in a file that is resampled (16000 Hz)"},
               {16000, -1, "cannot seek to frame -1: the file declares 16000 frames"},
               {16000, 16001, "cannot seek to frame 16001"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), c.target, nullptr, nullptr, 0);
    ASSERT_NE(p_reader, nullptr);
    char error[256] = "";
    EXPECT_EQ(zqAudioIo_Seek(p_reader, c.frame, error, sizeof error), ZQ_AUDIO_IO_ERROR);
    EXPECT_NE(std::string(error).find(c.expected), std::string::npos) << error;
    // The reader goes on from where it was.
    EXPECT_EQ(readAll(p_reader).status, ZQ_AUDIO_IO_OK);
    zqAudioIo_Close(p_reader);
  }
  EXPECT_EQ(zqAudioIo_Seek(nullptr, 0, nullptr, 0), ZQ_AUDIO_IO_INVALID_ARGUMENT);
  // Through a pipe the input cannot be seeked.
  const std::string fifo = dir.file("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string writer = "cat '" + path + "' > '" + fifo + "' &";
  ASSERT_EQ(std::system(writer.c_str()), 0);
  zqAudioIoReader *p_reader = zqAudioIo_Open(fifo.c_str(), 16000, nullptr, nullptr, 0);
  ASSERT_NE(p_reader, nullptr);
  char error[256] = "";
  EXPECT_EQ(zqAudioIo_Seek(p_reader, 0, error, sizeof error), ZQ_AUDIO_IO_ERROR);
  EXPECT_NE(std::string(error).find("not a seekable file"), std::string::npos) << error;
  EXPECT_EQ(readAll(p_reader).samples.size(), 16000u);
  zqAudioIo_Close(p_reader);
}

TEST(ZqAudioIo, ArgumentsOutOfContractChangeNothing) {
  TempDir dir;
  const std::string path = writeSine(dir.file("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, 0.1);
  char error[8] = "";
  EXPECT_EQ(zqAudioIo_Open(nullptr, 16000, nullptr, error, sizeof error), nullptr);
  EXPECT_STREQ(error, "no path");  // truncated to the buffer
  zqAudioIoReader *p_reader = zqAudioIo_Open(path.c_str(), 16000, nullptr, nullptr, 0);
  ASSERT_NE(p_reader, nullptr);
  int16_t out[4];
  int32_t count = 7;
  EXPECT_EQ(zqAudioIo_Read(p_reader, out, 0, &count, nullptr, 0), ZQ_AUDIO_IO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudioIo_Read(p_reader, nullptr, 4, &count, nullptr, 0), ZQ_AUDIO_IO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudioIo_Read(p_reader, out, 4, nullptr, nullptr, 0), ZQ_AUDIO_IO_INVALID_ARGUMENT);
  EXPECT_EQ(zqAudioIo_Read(nullptr, out, 4, &count, nullptr, 0), ZQ_AUDIO_IO_INVALID_ARGUMENT);
  EXPECT_EQ(count, 7);
  EXPECT_EQ(zqAudioIo_FramesDecoded(p_reader), 0);
  EXPECT_EQ(zqAudioIo_FramesDecoded(nullptr), -1);
  // Reading in tiny pieces gives every sample.
  size_t total = 0;
  while (zqAudioIo_Read(p_reader, out, 3, &count, nullptr, 0) == ZQ_AUDIO_IO_OK && count > 0) {
    total += static_cast<size_t>(count);
  }
  EXPECT_EQ(total, 1600u);
  zqAudioIo_Close(p_reader);
  zqAudioIo_Close(nullptr);
}

}  // namespace
