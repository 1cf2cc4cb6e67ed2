// Damaged model containers through zqAudio_Init: a valid small container
// truncated at every byte offset, with bytes overwritten, and with random bit
// flips (fixed seed). Each variant either yields null or an engine that
// processes frames, including an analysis, with code 0 or 1. A crash, a hang
// (the test's timeout) or a leak (the address sanitizer's leak check) fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "zq_stress_support.h"

namespace zq {
namespace stress {
namespace {

class CorruptionSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_valid = writeTinyContainer(m_source.path());
    ASSERT_FALSE(m_valid.empty());
  }

  // Writes bytes as the container of the test folder and runs an engine
  // over it. Returns true when zqAudio_Init gave a handle. Process codes
  // other than 0 and 1 are test failures.
  bool tryContainer(const std::string &bytes) {
    writeFile(m_folder.file("zq_audio.bin"), bytes);
    EnginePtr engine = initEngine(m_folder.path());
    if (!engine) return false;
    zqAudioResult result{};
    for (int f = 0; f < 26; ++f) {
      const int32_t code = processFrame(engine.get(), m_signal.frame(f), result);
      EXPECT_TRUE(code == ZQ_AUDIO_SUCCESS || code == ZQ_AUDIO_FAILURE) << "code " << code;
    }
    return true;
  }

  TempFolder m_source;
  TempFolder m_folder;
  std::string m_valid;
  WorstCaseSignal m_signal{640};
};

TEST_F(CorruptionSweepTest, ValidContainerAnalysesAndClassifies) {
  writeFile(m_folder.file("zq_audio.bin"), m_valid);
  EnginePtr engine = initEngine(m_folder.path());
  ASSERT_TRUE(engine);
  zqAudioResult result{};
  for (int f = 0; f < 25; ++f) ASSERT_EQ(processFrame(engine.get(), m_signal.frame(f), result), ZQ_AUDIO_SUCCESS);
  EXPECT_GE(result.level, 1);
}

TEST_F(CorruptionSweepTest, EveryTruncationIsRefused) {
  int accepted = 0;
  for (size_t length = 0; length < m_valid.size(); ++length) {
    if (tryContainer(m_valid.substr(0, length))) ++accepted;
  }
  // A container cut short lacks part of a stream, so none should load.
  EXPECT_EQ(accepted, 0);
  RecordProperty("container_bytes", static_cast<int>(m_valid.size()));
}

TEST_F(CorruptionSweepTest, OverwrittenBytes) {
  // Every byte set to 0x00 and to 0xFF in turn, one at a time.
  int accepted = 0;
  for (size_t offset = 0; offset < m_valid.size(); ++offset) {
    for (const unsigned char value : {0x00, 0xFF}) {
      std::string bytes = m_valid;
      if (static_cast<unsigned char>(bytes[offset]) == value) continue;
      bytes[offset] = static_cast<char>(value);
      if (tryContainer(bytes)) ++accepted;
    }
  }
  RecordProperty("accepted", accepted);
}

TEST_F(CorruptionSweepTest, RandomBitFlips) {
  std::mt19937 random(20221005u);
  std::uniform_int_distribution<size_t> offset(0, m_valid.size() - 1);
  std::uniform_int_distribution<int> bit(0, 7);
  std::uniform_int_distribution<int> flips(1, 8);
  int accepted = 0;
  for (int variant = 0; variant < 3000; ++variant) {
    std::string bytes = m_valid;
    for (int n = flips(random); n > 0; --n) {
      bytes[offset(random)] ^= static_cast<char>(1 << bit(random));
    }
    if (tryContainer(bytes)) ++accepted;
  }
  RecordProperty("accepted", accepted);
}

TEST_F(CorruptionSweepTest, AppendedGarbageAndEmptyFile) {
  tryContainer(std::string());
  tryContainer(m_valid + std::string(64, '\0'));
  tryContainer(m_valid + m_valid);
  SUCCEED();
}

}  // namespace
}  // namespace stress
}  // namespace zq
