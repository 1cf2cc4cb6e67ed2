#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "audio_source.h"
#include "engine_support.h"
#include "event_writer.h"
#include "labels.h"
#include "options.h"

namespace zq_detect {
namespace {

bool parseArgs(std::vector<std::string> args, Options *p_options, std::string *p_error) {
  std::vector<char *> argv;
  static char name[] = "zq-detect";
  argv.push_back(name);
  for (std::string &a : args) argv.push_back(&a[0]);
  return parseOptions(static_cast<int>(argv.size()), argv.data(), p_options, p_error);
}

TEST(Options, ParsesEveryOption) {
  Options o;
  std::string error;
  ASSERT_TRUE(parseArgs({"--model-folder", "m", "--rate=32000", "--frame-ms", "50", "--format", "csv",
                         "--all-frames", "--quiet", "--plot", "x.SVG", "--thresholds", "siren=0.5,3=0.25", "a.wav", "-"},
                        &o, &error))
      << error;
  EXPECT_EQ(*o.modelFolder, "m");
  EXPECT_EQ(*o.rate, 32000);
  EXPECT_EQ(o.frameMs, 50);
  EXPECT_EQ(o.format, OutputFormat::kCsv);
  EXPECT_TRUE(o.allFrames);
  EXPECT_TRUE(o.quiet);
  EXPECT_EQ(*o.plotPath, "x.SVG");
  ASSERT_EQ(o.thresholds.size(), 2u);
  EXPECT_EQ(o.thresholds[0].label, "siren");
  EXPECT_EQ(o.thresholds[0].classIndex, 0);
  EXPECT_FLOAT_EQ(o.thresholds[0].value, 0.5f);
  EXPECT_EQ(o.thresholds[1].classIndex, 3);
  EXPECT_EQ(o.inputs, (std::vector<std::string>{"a.wav", "-"}));
}

TEST(Options, SevenPlainThresholdsMapToClassesOneToSeven) {
  Options o;
  std::string error;
  ASSERT_TRUE(parseArgs({"--thresholds", "0.1,0.2,0.3,0.4,0.5,0.6,-1", "a.wav"}, &o, &error)) << error;
  ASSERT_EQ(o.thresholds.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(o.thresholds[static_cast<size_t>(i)].classIndex, i + 1);
  EXPECT_FLOAT_EQ(o.thresholds[6].value, -1.0f);
}

struct BadArgs {
  std::vector<std::string> args;
  const char *message;
};

class OptionsRejects : public ::testing::TestWithParam<BadArgs> {};

TEST_P(OptionsRejects, WithAnExplanation) {
  Options o;
  std::string error;
  EXPECT_FALSE(parseArgs(GetParam().args, &o, &error));
  EXPECT_NE(error.find(GetParam().message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Usage, OptionsRejects,
    ::testing::Values(BadArgs{{}, "no input given"}, BadArgs{{"--rate"}, "--rate needs a value"},
                      BadArgs{{"--rate", "fast", "a"}, "not a sample rate"},
                      BadArgs{{"--frame-ms", "0", "a"}, "not a frame length"},
                      BadArgs{{"--frame-ms", "40x", "a"}, "not a frame length"},
                      BadArgs{{"--format", "xml", "a"}, "jsonl, csv or text"},
                      BadArgs{{"--thresholds", "1,2,3", "a"}, "seven values"},
                      BadArgs{{"--thresholds", "1,2,3,4,5,6,x", "a"}, "not a number"},
                      BadArgs{{"--thresholds", "8=0.5", "a"}, "1..7"},
                      BadArgs{{"--thresholds", "=0.5", "a"}, "label=value"},
                      BadArgs{{"--thresholds", "siren=nan", "a"}, "not a number"},
                      BadArgs{{"--plot", "a.jpg", "a"}, ".png or .svg"},
                      BadArgs{{"-", "-"}, "only once"}, BadArgs{{"--frobnicate", "a"}, "unknown option"}));

TEST(Labels, ParsesArraysOfStringsOnly) {
  std::vector<std::string> names;
  std::string error;
  EXPECT_TRUE(Labels::parse("[\"background\", \"alarm\", \"si\\u00e9ren\"]", &names, &error));
  EXPECT_EQ(names, (std::vector<std::string>{"background", "alarm", "si\xc3\xa9ren"}));
  EXPECT_FALSE(Labels::parse("{\"a\": 1}", &names, &error));
  EXPECT_FALSE(Labels::parse("[\"a\", 2]", &names, &error));
  EXPECT_FALSE(Labels::parse("[\"a\"", &names, &error));
  EXPECT_FALSE(Labels::parse(std::string(100000, '['), &names, &error));  // no stack exhaustion
}

TEST(Labels, MissingContainerGivesNoLabels) {
  Labels labels = Labels::forModelFolder(std::string("/nonexistent/folder"));
  EXPECT_TRUE(labels.empty());
  EXPECT_EQ(labels.name(3), "");
  EXPECT_EQ(labels.indexOf("siren"), 0);
  EXPECT_EQ(labels.containerPath(), "/nonexistent/folder/zq_audio.bin");
}

std::string writeToString(OutputFormat format, bool with_levels, const std::vector<FrameRecord> &records) {
  std::FILE *p_file = std::tmpfile();
  {
    auto writer = makeEventWriter(format, p_file, with_levels);
    for (const FrameRecord &r : records) writer->write(r);
  }
  std::rewind(p_file);
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p_file)) > 0) text.append(buffer, n);
  std::fclose(p_file);
  return text;
}

FrameRecord classifiedRecord() {
  FrameRecord r;
  r.file = "dir/a \"b\",c.wav";
  r.frameIndex = 99;
  r.timeSeconds = 3.96;
  r.event = EventKind::kClassified;
  r.classIndex = 2;
  r.label = "siren";
  r.confidence = 0.999f;
  r.level = 3;
  r.rms = 1234.5f;
  r.noiseFloor = 12.25f;
  return r;
}

TEST(EventWriter, JsonLinesAreValidJsonWithEscapedNames) {
  FrameRecord loud;
  loud.file = "x.wav";
  loud.event = EventKind::kLoud;
  std::string text = writeToString(OutputFormat::kJsonLines, true, {classifiedRecord(), loud});
  size_t newline = text.find('\n');
  rapidjson::Document first;
  first.Parse(text.substr(0, newline).c_str());
  ASSERT_FALSE(first.HasParseError()) << text;
  EXPECT_STREQ(first["file"].GetString(), "dir/a \"b\",c.wav");
  EXPECT_STREQ(first["event"].GetString(), "classified");
  EXPECT_EQ(first["class"].GetInt(), 2);
  EXPECT_STREQ(first["label"].GetString(), "siren");
  EXPECT_NEAR(first["confidence"].GetDouble(), 0.999, 1e-6);
  EXPECT_NEAR(first["time"].GetDouble(), 3.96, 1e-12);
  EXPECT_NEAR(first["rms"].GetDouble(), 1234.5, 1e-9);
  rapidjson::Document second;
  second.Parse(text.substr(newline + 1).c_str());
  ASSERT_FALSE(second.HasParseError());
  EXPECT_TRUE(second["label"].IsNull());
  EXPECT_STREQ(second["event"].GetString(), "loud");
}

TEST(EventWriter, CsvQuotesFieldsThatNeedIt) {
  std::string text = writeToString(OutputFormat::kCsv, false, {classifiedRecord()});
  EXPECT_EQ(text,
            "file,frame,time,event,class,label,confidence,level\n"
            "\"dir/a \"\"b\"\",c.wav\",99,3.960,classified,2,siren,0.999000,3\n");
}

TEST(Configurations, SupportedSetIsListedPerRate) {
  EXPECT_TRUE(isSupportedConfiguration(16000, 40));
  EXPECT_TRUE(isSupportedConfiguration(48000, 50));
  EXPECT_FALSE(isSupportedConfiguration(16000, 30));
  EXPECT_FALSE(isSupportedConfiguration(8000, 40));
  EXPECT_FALSE(isSupportedConfiguration(44100, 40));
  std::string text = supportedConfigurationsText();
  EXPECT_NE(text.find("16000 Hz: 40, 50"), std::string::npos) << text;
  EXPECT_NE(text.find("8000 Hz: none"), std::string::npos) << text;
}

TEST(LevelTrace, NoiseFloorIsTheMedianOfEach1500Frames) {
  LevelTrace trace(4);
  for (int i = 1; i <= 1500; ++i) {
    int16_t v = static_cast<int16_t>(i);
    int16_t frame[4] = {v, static_cast<int16_t>(-v), v, static_cast<int16_t>(-v)};
    trace.update(frame);
    EXPECT_FLOAT_EQ(trace.rms(), static_cast<float>(i));
    if (i < 1500) {
      ASSERT_EQ(trace.noiseFloor(), 0.0f);
    }
  }
  EXPECT_FLOAT_EQ(trace.noiseFloor(), 750.5f);
}

// Writes a WAV file with libsndfile: frames x channels of the given samples.
std::string writeWav(const std::string &name, int rate, int channels, const std::vector<int16_t> &interleaved) {
  std::string path = ::testing::TempDir() + name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE *p_file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(p_file, nullptr);
  sf_writef_short(p_file, interleaved.data(), static_cast<sf_count_t>(interleaved.size() / channels));
  sf_close(p_file);
  return path;
}

std::vector<int16_t> readAll(SampleSource &source) {
  std::vector<int16_t> all;
  int16_t block[641];
  size_t n;
  while ((n = source.read(block, 641)) > 0) all.insert(all.end(), block, block + n);
  return all;
}

TEST(AudioSource, MonoFileAtEngineRateIsReadExactly) {
  std::vector<int16_t> samples;
  for (int i = 0; i < 5000; ++i) samples.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
  std::string path = writeWav("exact.wav", 16000, 1, samples);
  auto source = openAudioFile(path, 16000);
  EXPECT_EQ(source->totalSamples(), 5000);
  EXPECT_EQ(readAll(*source), samples);
}

TEST(AudioSource, StereoIsMixedDownToMono) {
  std::vector<int16_t> interleaved;
  for (int i = 0; i < 1000; ++i) {
    interleaved.push_back(1000);
    interleaved.push_back(-3000);
  }
  auto source = openAudioFile(writeWav("stereo.wav", 16000, 2, interleaved), 16000);
  std::vector<int16_t> mono = readAll(*source);
  ASSERT_EQ(mono.size(), 1000u);
  for (int16_t s : mono) EXPECT_EQ(s, -1000);
}

TEST(AudioSource, ResamplesToTheEngineRateKeepingLengthAndTone) {
  // One second of a 1 kHz tone at 44.1 kHz becomes one second at 16 kHz.
  std::vector<int16_t> samples;
  for (int i = 0; i < 44100; ++i) samples.push_back(static_cast<int16_t>(std::lround(10000 * std::sin(2 * M_PI * 1000 * i / 44100.0))));
  AudioFileInfo info;
  auto source = openAudioFile(writeWav("tone44.wav", 44100, 1, samples), 16000, &info);
  EXPECT_EQ(info.sampleRate, 44100);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.frames, 44100);
  EXPECT_EQ(source->totalSamples(), 16000);
  std::vector<int16_t> out = readAll(*source);
  EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
  // Away from the edges the tone keeps its amplitude and lands on the 16 kHz grid.
  double worst = 0;
  for (size_t i = 1000; i < 15000; ++i) {
    double expected = 10000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 16000.0);
    worst = std::max(worst, std::fabs(out[i] - expected));
  }
  EXPECT_LT(worst, 60.0);
}

TEST(AudioSource, UnreadableFileThrowsWithReason) {
  std::string path = ::testing::TempDir() + "garbage.wav";
  std::FILE *p_file = std::fopen(path.c_str(), "wb");
  std::fputs("not audio at all", p_file);
  std::fclose(p_file);
  EXPECT_THROW(openAudioFile(path, 16000), std::runtime_error);
  EXPECT_THROW(openAudioFile("/nonexistent.wav", 16000), std::runtime_error);
}

TEST(AudioSource, RawPcmIsLittleEndianAndDropsATrailingOddByte) {
  std::FILE *p_file = std::tmpfile();
  const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0xFF, 0x00, 0x80, 0x7F};
  std::fwrite(bytes, 1, sizeof bytes, p_file);
  std::rewind(p_file);
  auto source = openRawPcm(p_file);
  EXPECT_EQ(source->totalSamples(), -1);
  EXPECT_EQ(readAll(*source), (std::vector<int16_t>{1, -1, -32768}));
  std::fclose(p_file);
}

}  // namespace
}  // namespace zq_detect
