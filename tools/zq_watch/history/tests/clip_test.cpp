// Clips: the pre-roll ring and capture (ClipRecorder), safe names, the
// writer, and the retention sweep.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "history/clip_file.h"
#include "history/clip_recorder.h"
#include "history/clip_retention.h"
#include "history_test_support.h"

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kFrame = 640;  // 40 ms

// Sample n of the timeline carries n's value (mod 30000), so a clip shows
// exactly which part of the timeline it holds.
int16_t sampleAt(int64_t n) { return static_cast<int16_t>(n % 30000); }

class Feeder {
 public:
  explicit Feeder(ClipRecorder &recorder) : m_recorder(recorder) {}
  // Frames [from, to) of the timeline.
  void frames(int64_t from, int64_t to) {
    std::vector<int16_t> frame(kFrame);
    for (int64_t k = from; k < to; ++k) {
      for (int i = 0; i < kFrame; ++i) frame[i] = sampleAt(k * kFrame + i);
      m_recorder.frame(k, frame.data());
    }
  }

 private:
  ClipRecorder &m_recorder;
};

// The clip is the timeline's samples [first, first + count).
void expectTimeline(const FinishedClip &clip, int64_t first, int64_t count) {
  EXPECT_EQ(clip.firstSample, first);
  ASSERT_EQ(static_cast<int64_t>(clip.samples.size()), count);
  for (int64_t i = 0; i < count; ++i) {
    if (clip.samples[static_cast<size_t>(i)] != sampleAt(first + i)) {
      ADD_FAILURE() << "sample " << i << " of the clip is not the timeline's sample " << first + i;
      return;
    }
  }
}

ClipSettings settings(double pre, double post, double max_seconds = 300) {
  ClipSettings s;
  s.preRoll = pre;
  s.postRoll = post;
  s.maxSeconds = max_seconds;
  return s;
}

TEST(ClipRecorder, HoldsThePreRollTheIncidentAndThePostRoll) {
  ClipRecorder recorder(settings(2, 1), kRate, kFrame);
  Feeder feed(recorder);
  feed.frames(0, 126);  // reported open 25 frames after it began, as the engine does
  recorder.opened(7, 100);
  feed.frames(126, 150);
  recorder.ended(7, 100, 150, false, "/clips/a.ogg");
  EXPECT_TRUE(recorder.takeFinished().empty()) << "written before its post-roll was heard";
  feed.frames(150, 174);
  EXPECT_TRUE(recorder.takeFinished().empty());
  feed.frames(174, 200);
  const std::vector<FinishedClip> clips = recorder.takeFinished();
  ASSERT_EQ(clips.size(), 1u);
  EXPECT_EQ(clips[0].path, "/clips/a.ogg");
  expectTimeline(clips[0], 100 * kFrame - 2 * kRate, (150 - 100) * kFrame + 3 * kRate);
}

TEST(ClipRecorder, PreRollReachesBackNoFurtherThanTheStreamOrTheRing) {
  struct Case {
    const char *what;
    int64_t streamStart, openedAt, startFrame;
  };
  for (const Case &c : {Case{"an incident at the stream's start", 10, 20, 12},
                        Case{"an incident reported far later than it began", 0, 2000, 100}}) {
    SCOPED_TRACE(c.what);
    ClipRecorder recorder(settings(2, 0), kRate, kFrame);
    Feeder feed(recorder);
    feed.frames(c.streamStart, c.openedAt);
    recorder.opened(1, c.startFrame);
    recorder.ended(1, c.startFrame, c.openedAt, true, "x.ogg");
    const std::vector<FinishedClip> clips = recorder.takeFinished();
    ASSERT_EQ(clips.size(), 1u);
    const int64_t ring_start = std::max<int64_t>(c.streamStart * kFrame,
                                                 c.openedAt * kFrame - static_cast<int64_t>(recorder.ringCapacity()));
    const int64_t first = std::max(ring_start, c.startFrame * kFrame - 2 * kRate);
    expectTimeline(clips[0], first, c.openedAt * kFrame - first);
  }
}

TEST(ClipRecorder, TheRingStaysBounded) {
  ClipRecorder recorder(settings(2, 1), kRate, kFrame);
  EXPECT_LE(recorder.ringCapacity(), static_cast<size_t>(4 * kRate + 26 * kFrame));
  EXPECT_GE(recorder.ringCapacity(), static_cast<size_t>(2 * kRate + 25 * kFrame));
}

TEST(ClipRecorder, AClipCutShortOrBrokenOffEndsWithTheStream) {
  // Cut short (source lost, shutdown): written at once, nothing after.
  {
    ClipRecorder recorder(settings(1, 1), kRate, kFrame);
    Feeder feed(recorder);
    feed.frames(0, 100);
    recorder.opened(1, 80);
    recorder.ended(1, 80, 100, true, "cut.ogg");
    const std::vector<FinishedClip> clips = recorder.takeFinished();
    ASSERT_EQ(clips.size(), 1u);
    expectTimeline(clips[0], 80 * kFrame - kRate, 100 * kFrame - (80 * kFrame - kRate));
  }
  // Waiting for its post-roll when the timeline jumps (a gap): the new
  // stream's audio is not part of it.
  {
    ClipRecorder recorder(settings(1, 1), kRate, kFrame);
    Feeder feed(recorder);
    feed.frames(0, 100);
    recorder.opened(1, 80);
    recorder.ended(1, 80, 95, false, "gap.ogg");
    feed.frames(500, 540);
    const std::vector<FinishedClip> clips = recorder.takeFinished();
    ASSERT_EQ(clips.size(), 1u);
    expectTimeline(clips[0], 80 * kFrame - kRate, 100 * kFrame - (80 * kFrame - kRate));
  }
  // Waiting when the stream closes.
  {
    ClipRecorder recorder(settings(1, 1), kRate, kFrame);
    Feeder feed(recorder);
    feed.frames(0, 100);
    recorder.opened(1, 80);
    recorder.ended(1, 80, 95, false, "closed.ogg");
    recorder.streamClosed();
    ASSERT_EQ(recorder.takeFinished().size(), 1u);
  }
}

TEST(ClipRecorder, ALongIncidentsClipStopsAtItsLimit) {
  ClipRecorder recorder(settings(1, 1, 3), kRate, kFrame);
  Feeder feed(recorder);
  feed.frames(0, 100);
  recorder.opened(1, 80);
  feed.frames(100, 1000);
  recorder.ended(1, 80, 990, false, "long.ogg");
  feed.frames(1000, 1030);
  const std::vector<FinishedClip> clips = recorder.takeFinished();
  ASSERT_EQ(clips.size(), 1u);
  expectTimeline(clips[0], 80 * kFrame - kRate, 3 * kRate);
}

TEST(ClipNames, StayOneSafePathComponentWhateverTheText) {
  struct Case {
    std::string text, expected;
  };
  for (const Case &c : {Case{"cam_a", "cam_a"}, Case{"dog-bark", "dog-bark"}, Case{"../../etc/passwd", "______etc_passwd"},
                        Case{"a/b\\c", "a_b_c"}, Case{".", "_"}, Case{"", "fallback"},
                        Case{std::string("a\0b", 3), "a_b"}, Case{"\xc3\xa9t\xc3\xa9", "__t__"},
                        Case{std::string(100, 'x'), std::string(64, 'x')}}) {
    EXPECT_EQ(safeNamePart(c.text, "fallback"), c.expected) << c.text;
  }
  const std::string path = clipPath("/state/clips", "cam/../x", 0, 42, "../../bin/sh", "ogg");
  EXPECT_EQ(path, "/state/clips/cam____x/1970-01-01/42-______bin_sh.ogg");
  EXPECT_EQ(clipPath("/s", "c", 86400 * 365, 1, "", "wav"), "/s/c/1971-01-01/1-loud.wav");
}

std::vector<int16_t> tone(int rate, double seconds) {
  std::vector<int16_t> samples(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(8000 * std::sin(i * 0.05));
  return samples;
}

TEST(ClipFile, WritesWholeClipsThatReadBackWithTheirLength) {
  TempFolder folder;
  for (int rate : {8000, 16000, 32000, 48000}) {
    for (const char *format : {"wav", "ogg"}) {
      SCOPED_TRACE(std::to_string(rate) + " Hz " + format);
      const std::vector<int16_t> samples = tone(rate, 1.5);
      const std::string path = folder / (std::string("cam/2026-01-01/1-x.") + format);
      ASSERT_EQ(writeClip(path, format, samples.data(), samples.size(), rate), "");
      SF_INFO info{};
      SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
      ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
      const double seconds = static_cast<double>(info.frames) / info.samplerate;
      EXPECT_NEAR(seconds, 1.5, 0.03);
      if (std::string(format) == "wav") {
        std::vector<int16_t> back(samples.size());
        EXPECT_EQ(sf_read_short(file, back.data(), static_cast<sf_count_t>(back.size())),
                  static_cast<sf_count_t>(back.size()));
        EXPECT_EQ(back, samples);
      }
      sf_close(file);
      for (const auto &entry : fs::directory_iterator(fs::path(path).parent_path())) {
        EXPECT_FALSE(isPartialClipName(entry.path().filename().string())) << "left behind: " << entry.path();
      }
    }
  }
}

TEST(ClipFile, AFailedWriteLeavesNothingAndSaysWhy) {
  TempFolder folder;
  std::ofstream(folder / "cam") << "a file where the camera's folder would go";
  const std::vector<int16_t> samples = tone(16000, 0.5);
  EXPECT_THAT(writeClip(folder / "cam/2026-01-01/1-x.ogg", "ogg", samples.data(), samples.size(), 16000),
              testing::HasSubstr("cannot make"));
  EXPECT_NE(writeClip(folder / "1-x.ogg", "ogg", samples.data(), samples.size(), 0), "");
  EXPECT_FALSE(fs::exists(folder / "1-x.ogg"));
}

// A clip of `bytes` bytes modified `age_seconds` before now.
void makeClip(const std::string &path, size_t bytes, std::time_t now, double age_seconds) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = now - static_cast<std::time_t>(age_seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ClipRetention, RemovesByAgeThenOldestFirstBySize) {
  struct Case {
    const char *what;
    double days;
    uint64_t maxBytes;
    std::vector<std::string> kept;
  };
  const std::time_t now = 2000000000;
  for (const Case &c : {
           Case{"everything fits", 30, 1 << 20, {"a/d1/1-x.ogg", "a/d1/2-x.ogg", "b/d2/3-x.wav", "b/d3/4-x.ogg"}},
           Case{"by age", 2.5, 1 << 20, {"b/d2/3-x.wav", "b/d3/4-x.ogg"}},
           Case{"by size, oldest first", 30, 2500, {"b/d2/3-x.wav", "b/d3/4-x.ogg"}},
           Case{"by size, the newest alone", 30, 1500, {"b/d3/4-x.ogg"}},
       }) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    makeClip(folder / "a/d1/1-x.ogg", 1000, now, 4 * 86400);
    makeClip(folder / "a/d1/2-x.ogg", 1000, now, 3 * 86400);
    makeClip(folder / "b/d2/3-x.wav", 1000, now, 2 * 86400);
    makeClip(folder / "b/d3/4-x.ogg", 1000, now, 1 * 86400);
    makeClip(folder / "b/d3/notes.txt", 100000, now, 100 * 86400);  // not a clip: neither counted nor removed
    RetentionSettings retention;
    retention.maxAgeDays = c.days;
    retention.maxBytes = c.maxBytes;
    const SweepResult result = sweepClips(folder.path(), retention, now, false);
    std::vector<std::string> kept;
    for (const auto &entry : fs::recursive_directory_iterator(folder.path())) {
      const std::string name = fs::relative(entry.path(), folder.path()).string();
      if (entry.is_regular_file() && name.find("notes") == std::string::npos) kept.push_back(name);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(result.keptClips, c.kept.size());
    EXPECT_EQ(result.keptBytes, 1000 * c.kept.size());
    EXPECT_TRUE(fs::exists(folder / "b/d3/notes.txt"));
    EXPECT_EQ(fs::exists(folder / "a"), c.kept.size() == 4) << "an emptied camera folder stays";
  }
}

TEST(ClipRetention, PartialClipsGoOnlyWhenAskedAndLinksAreNotFollowed) {
  TempFolder folder;
  TempFolder outside;
  const std::time_t now = std::time(nullptr);
  makeClip(folder / "a/d1/.1-x.ogg.part", 10, now, 0);
  makeClip(outside / "d9/9-x.ogg", 10, now, 400 * 86400);
  fs::create_directory_symlink(outside.path(), folder / "link");
  RetentionSettings retention;
  retention.maxAgeDays = 1;
  sweepClips(folder.path(), retention, now, false);
  EXPECT_TRUE(fs::exists(folder / "a/d1/.1-x.ogg.part"));
  sweepClips(folder.path(), retention, now, true);
  EXPECT_FALSE(fs::exists(folder / "a/d1/.1-x.ogg.part"));
  EXPECT_TRUE(fs::exists(outside / "d9/9-x.ogg")) << "the sweep followed a link out of the clips folder";
}

}  // namespace
}  // namespace zq_watch
