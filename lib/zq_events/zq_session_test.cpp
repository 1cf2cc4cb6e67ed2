// zqEvents_Session*: the session gives what a host that drives the engine and
// the merger by hand gives (the reference loop below, the routine zq-detect
// ran), whatever the pieces the samples come in; an end of input pads once;
// a break flags the incidents it ends and settles the engine; bad arguments
// and refused settings are told, never crash.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "zq_events.h"

namespace {

// SessionDeleter lets unique_ptr release sessions through the C interface, even when an EXPECT
// fails midway.
struct SessionDeleter {
  void operator()(zqEventsSession *p) const { zqEvents_SessionRelease(p); }
};
using SessionPtr = std::unique_ptr<zqEventsSession, SessionDeleter>;

constexpr float kAll[7] = {0, 0, 0, 0, 0, 0, 0};  // every analysis reports a class

// Zeroing the config leaves pointers null and flags off. A merge gap of -1 selects the default,
// and the kAll thresholds are set because the reference loop uses the same ones.
zqEventsSessionConfig baseConfig() {
  zqEventsSessionConfig config;
  std::memset(&config, 0, sizeof config);
  config.sampleRate = 16000;
  config.frameMs = 40;
  config.mergeGap = -1.0;
  config.thresholds = kAll;
  return config;
}

// makeSession uses EXPECT rather than ASSERT, so a refused config is reported and a null session
// is returned.
SessionPtr makeSession(zqEventsSessionConfig config) {
  int32_t problem = -1;
  char error[512] = {0};
  SessionPtr session(zqEvents_SessionCreate(&config, &problem, error, sizeof error));
  EXPECT_TRUE(session) << error;
  EXPECT_EQ(problem, ZQ_EVENTS_PROBLEM_NONE);
  return session;
}

// Quiet, then bursts of noise of `loud` frames every `period` frames.
std::vector<int16_t> bursts(int frame_size, int frames, int loud, int period, unsigned seed) {
  // The first 30 frames stay silent. After that, frame f is noise when (f - 30) % period < loud.
  // For example, loud 3 and period 20 gives frames 30 to 32, 50 to 52, and so on.
  std::vector<int16_t> s(static_cast<size_t>(frame_size) * static_cast<size_t>(frames), 0);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (int f = 30; f < frames; ++f) {
    if ((f - 30) % period >= loud) continue;
    for (int i = 0; i < frame_size; ++i) s[static_cast<size_t>(f * frame_size + i)] = static_cast<int16_t>(noise(rng));
  }
  return s;
}

// Every incident field is printed, with fixed precision for the floats, so comparing string
// vectors compares incidents exactly.
std::string text(const zqEventsIncident &i) {
  char line[256];
  std::snprintf(line, sizeof line, "%lld %d %d %lld-%lld a%d l%d f%d %.6f %.3f", static_cast<long long>(i.id),
                i.state, i.kind, static_cast<long long>(i.startFrame), static_cast<long long>(i.endFrame), i.analyses,
                i.loudFrames, i.flags, i.peakConfidence, i.peakDbfs);
  return line;
}

// The routine hosts wrote by hand: engine, merger, partial frame completed
// with silence, at most 24 padding frames until an analysis ran, flush.
std::vector<std::string> reference(const std::vector<int16_t> &samples, int frame_size, double gap) {
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = 16000;
  init.channels = 1;
  init.frameLengthMs = 40;
  zqAudioEngine *p_engine = zqAudio_Init(&init);
  EXPECT_NE(p_engine, nullptr);
  zqAudioParams params;
  std::copy(std::begin(kAll), std::end(kAll), params.thresholds);
  zqAudio_SetParams(p_engine, &params);
  zqEventsMergerConfig mc;
  std::memset(&mc, 0, sizeof mc);
  mc.sampleRate = 16000;
  mc.frameSamples = frame_size;
  mc.mergeGap = gap;
  zqEventsMerger *p_merger = zqEvents_MergerCreate(&mc);
  std::vector<std::string> out;
  zqEventsIncident got[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  int64_t index = 0;
  auto run = [&](const int16_t *p, int32_t flags) {
    const zqAudioFrame channels[1] = {p};
    zqAudioResult r;
    // The reference passes index 0 for every frame, which holds only because the engine ignores
    // the index.
    const int32_t code = zqAudio_Process(p_engine, 0, channels, &r);
    zqEvents_MergerPush(p_merger, index++, &r, zqEvents_FrameRms(p, frame_size), flags, got,
                        ZQ_EVENTS_OUTPUT_CAPACITY, &count);
    for (int32_t k = 0; k < count; ++k) out.push_back(text(got[k]));
    return r.level > 0 || code != ZQ_AUDIO_SUCCESS;
  };
  std::vector<int16_t> frame(static_cast<size_t>(frame_size), 0);
  // The last chunk may be shorter than a frame, so the frame is cleared before each copy and a
  // partial tail is completed with zeros, as Session::endInput does.
  for (size_t at = 0; at < samples.size(); at += static_cast<size_t>(frame_size)) {
    const size_t n = std::min(samples.size() - at, static_cast<size_t>(frame_size));
    std::fill(frame.begin(), frame.end(), int16_t{0});
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(at), samples.begin() + static_cast<std::ptrdiff_t>(at + n),
              frame.begin());
    run(frame.data(), 0);
  }
  std::fill(frame.begin(), frame.end(), int16_t{0});
  // Unlike the session, the reference pads even after no frames. Every case below has frames, so
  // the outputs agree.
  for (int k = 0; k < ZQ_EVENTS_SETTLE_FRAMES; ++k) {
    if (run(frame.data(), ZQ_EVENTS_FRAME_PADDING)) break;
  }
  // The flush is repeated until it hands out nothing, since the output buffer may be smaller than
  // what waits.
  while (zqEvents_MergerFlush(p_merger, got, ZQ_EVENTS_OUTPUT_CAPACITY, &count) == ZQ_EVENTS_OK && count > 0) {
    for (int32_t k = 0; k < count; ++k) out.push_back(text(got[k]));
  }
  zqEvents_MergerRelease(p_merger);
  zqAudio_Release(p_engine);
  return out;
}

// With incidentsWithFrames, incidents reach the host only through this callback, and the push and
// end-of-input outputs stay empty.
void collectFromFrames(void *p_user, const zqEventsFrame *p_frame) {
  auto &out = *static_cast<std::vector<std::string> *>(p_user);
  for (int32_t k = 0; k < p_frame->incidentCount; ++k) out.push_back(text(p_frame->incidents[k]));
}

// Feeds samples in pieces of `piece` samples, collecting with a small
// capacity so that incidents also wait in the session (or, with_frames,
// from the frame callback as the frames complete them).
std::vector<std::string> throughSession(const std::vector<int16_t> &samples, size_t piece, double gap,
                                        bool with_frames = false) {
  std::vector<std::string> out;
  zqEventsSessionConfig config = baseConfig();
  config.mergeGap = gap;
  if (with_frames) {
    config.incidentsWithFrames = 1;
    config.onFrame = collectFromFrames;
    config.user = &out;
  }
  SessionPtr session = makeSession(config);
  // A capacity of 2 forces incidents to queue in the session, which checks that the waiting queue
  // keeps both order and content.
  zqEventsIncident got[2];
  int32_t count = 0;
  for (size_t at = 0; at < samples.size(); at += piece) {
    const size_t n = std::min(piece, samples.size() - at);
    EXPECT_EQ(zqEvents_SessionPush(session.get(), samples.data() + at, static_cast<int32_t>(n), got, 2, &count),
              ZQ_EVENTS_OK);
    for (int32_t k = 0; k < count; ++k) out.push_back(text(got[k]));
  }
  // End of input is called again until it hands out nothing, which drains the queue. The repeats
  // add no padding.
  do {
    EXPECT_EQ(zqEvents_SessionEndInput(session.get(), got, 2, &count), ZQ_EVENTS_OK);
    for (int32_t k = 0; k < count; ++k) out.push_back(text(got[k]));
  } while (count > 0);
  return out;
}

TEST(ZqEventsSession, GivesTheHandWrittenLoopsIncidentsWhateverThePieces) {
  struct Case {
    const char *name;
    int frames, loud, period;
    int extraSamples;  // a last partial frame
    double gap;
  };
  // In the third case, frames 30 to 40 are loud and the input ends inside a countdown. The 333
  // extra samples of 1234 make a final partial frame that the padding has to complete.
  const Case cases[] = {
      {"bursts merged", 200, 3, 20, 0, -1.0},
      {"bursts apart", 200, 3, 60, 0, 0.0},
      {"cut mid-countdown, partial last frame", 41, 11, 100, 333, -1.0},
      {"silence", 60, 0, 1, 0, -1.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> s = bursts(640, c.frames, c.loud, c.period, 3);
    s.resize(s.size() + static_cast<size_t>(c.extraSamples), 1234);
    const std::vector<std::string> expected = reference(s, 640, c.gap < 0 ? ZQ_EVENTS_DEFAULT_MERGE_GAP : c.gap);
    // The pieces cover one frame at a time, single samples, 999 samples (which straddle frame
    // boundaries), and the whole input in one call.
    for (size_t piece : {size_t{640}, size_t{1}, size_t{999}, s.size() + 1}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(throughSession(s, piece, c.gap), expected);
    }
    EXPECT_EQ(throughSession(s, 640, c.gap, true), expected);
  }
}

struct FrameLog {
  int padding = 0;
  int real = 0;
  int64_t lastIndex = -1;
  bool ordered = true;
};

void logFrame(void *p_user, const zqEventsFrame *p_frame) {
  FrameLog &log = *static_cast<FrameLog *>(p_user);
  // Every frame after the first must carry the index one past the previous frame's index, padding
  // included.
  if (p_frame->index != log.lastIndex + 1 && log.lastIndex >= 0) log.ordered = false;
  log.lastIndex = p_frame->index;
  ((p_frame->flags & ZQ_EVENTS_FRAME_PADDING) != 0 ? log.padding : log.real) += 1;
}

TEST(ZqEventsSession, EndOfInputPadsOnceAndOnlyAfterFrames) {
  FrameLog log;
  zqEventsSessionConfig config = baseConfig();
  config.onFrame = logFrame;
  config.user = &log;
  SessionPtr session = makeSession(config);
  zqEventsIncident got[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  // Cut 5 frames into a countdown: the padding completes it, and stops there.
  const std::vector<int16_t> s = bursts(640, 35, 5, 100, 9);
  ASSERT_EQ(zqEvents_SessionPush(session.get(), s.data(), static_cast<int32_t>(s.size()), got, 16, &count),
            ZQ_EVENTS_OK);
  ASSERT_EQ(zqEvents_SessionEndInput(session.get(), got, 16, &count), ZQ_EVENTS_OK);
  EXPECT_EQ(log.real, 35);
  EXPECT_EQ(log.padding, 20);  // 25 frames from the trigger, 5 of them real
  ASSERT_GE(count, 1);
  EXPECT_NE(got[count - 1].flags & ZQ_EVENTS_FLAG_END_OF_INPUT, 0);
  zqEventsSessionStats stats;
  ASSERT_EQ(zqEvents_SessionStats(session.get(), &stats), ZQ_EVENTS_OK);
  EXPECT_EQ(stats.frames, 35);
  EXPECT_EQ(stats.paddingFrames, 20);
  EXPECT_EQ(stats.endOfInputAnalysis, 1);
  // A second end of input with nothing in between adds no padding.
  ASSERT_EQ(zqEvents_SessionEndInput(session.get(), got, 16, &count), ZQ_EVENTS_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(log.padding, 20);
  EXPECT_TRUE(log.ordered);
  // 35 real frames plus 20 padding frames give a next index of 55.
  EXPECT_EQ(zqEvents_SessionNextIndex(session.get()), 55);
}

TEST(ZqEventsSession, ABreakFlagsWhatItEndsAndLeavesNoCountdownForTheNextStream) {
  FrameLog log;
  zqEventsSessionConfig config = baseConfig();
  config.onFrame = logFrame;
  config.user = &log;
  config.reportOpened = 1;
  SessionPtr session = makeSession(config);
  zqEventsIncident got[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  // Frames 30 to 37 are loud. Pushing 10 samples short of the whole leaves frames 0 to 36 analysed
  // and 630 samples held, so the stream is open with a countdown running.
  const std::vector<int16_t> s = bursts(640, 38, 8, 100, 5);  // 8 loud frames, countdown open
  ASSERT_EQ(zqEvents_SessionPush(session.get(), s.data(), static_cast<int32_t>(s.size()) - 10, got, 16, &count),
            ZQ_EVENTS_OK);
  EXPECT_EQ(zqEvents_SessionStreamOpen(session.get()), 1);
  EXPECT_EQ(zqEvents_SessionSeek(session.get(), 1000), ZQ_EVENTS_INVALID_ARGUMENT);  // a stream is open
  ASSERT_EQ(zqEvents_SessionBreak(session.get(), got, 16, &count), ZQ_EVENTS_OK);
  int ended = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (got[k].state != ZQ_EVENTS_STATE_ENDED) continue;  // loud frames it resolved also open
    ++ended;
    EXPECT_NE(got[k].flags & ZQ_EVENTS_FLAG_BREAK, 0);
    EXPECT_EQ(got[k].flags & ZQ_EVENTS_FLAG_END_OF_INPUT, 0);
  }
  EXPECT_GE(ended, 1);
  EXPECT_EQ(log.padding, 0);  // a break does not pad; the settling is not shown
  EXPECT_EQ(zqEvents_SessionStreamOpen(session.get()), 0);
  // The break emptied the held samples and reset the frame count, so seek is now allowed.
  ASSERT_EQ(zqEvents_SessionSeek(session.get(), 1000), ZQ_EVENTS_OK);
  // Digital silence after the break: no analysis completes the old countdown.
  const std::vector<int16_t> quiet(640 * 30, 0);
  ASSERT_EQ(zqEvents_SessionPush(session.get(), quiet.data(), static_cast<int32_t>(quiet.size()), got, 16, &count),
            ZQ_EVENTS_OK);
  EXPECT_EQ(count, 0);
  zqEventsSessionStats stats;
  zqEvents_SessionStats(session.get(), &stats);
  // No analysis ran at all: the countdown from frames 30 to 36 never completed, and after the
  // settle the silence starts none.
  EXPECT_EQ(stats.analyses, 0);
  // After the seek to 1000, 30 quiet frames leave the next index at 1030.
  EXPECT_EQ(zqEvents_SessionNextIndex(session.get()), 1030);
}

TEST(ZqEventsSession, RefusesWhatNoHostShouldRun) {
  struct Case {
    const char *name;
    void (*change)(zqEventsSessionConfig *);
    int32_t problem;
  };
  // Each case changes one field of a valid config: an unsupported frame length, a gap above the
  // maximum, a NaN gap, text naming an unknown label, and a folder with no model. Every one must
  // be refused with its problem code and a non-empty reason.
  const Case cases[] = {
      {"unsupported configuration", [](zqEventsSessionConfig *c) { c->frameMs = 7; }, ZQ_EVENTS_PROBLEM_CONFIGURATION},
      {"merge gap above the limit", [](zqEventsSessionConfig *c) { c->mergeGap = 5000; }, ZQ_EVENTS_PROBLEM_SETTINGS},
      {"merge gap NaN", [](zqEventsSessionConfig *c) { c->mergeGap = std::nan(""); }, ZQ_EVENTS_PROBLEM_SETTINGS},
      {"thresholds text", [](zqEventsSessionConfig *c) { c->thresholdsText = "nosuchlabel=0.5"; },
       ZQ_EVENTS_PROBLEM_SETTINGS},
      {"no model", [](zqEventsSessionConfig *c) { c->modelFolder = "/nonexistent-folder"; }, ZQ_EVENTS_PROBLEM_MODEL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    zqEventsSessionConfig config = baseConfig();
    c.change(&config);
    int32_t problem = -1;
    char error[512] = {0};
    SessionPtr session(zqEvents_SessionCreate(&config, &problem, error, sizeof error));
    EXPECT_FALSE(session);
    EXPECT_EQ(problem, c.problem);
    EXPECT_STRNE(error, "");
  }
  int32_t problem = -1;
  EXPECT_EQ(zqEvents_SessionCreate(nullptr, &problem, nullptr, 0), nullptr);
  EXPECT_EQ(problem, ZQ_EVENTS_PROBLEM_CONFIGURATION);

  SessionPtr session = makeSession(baseConfig());
  zqEventsIncident got[1];
  int32_t count = 0;
  // This checks the rejected arguments: samples null with a positive count, capacity 0, a null
  // session, a null output buffer, and seek targets below zero or past the maximum index.
  EXPECT_EQ(zqEvents_SessionPush(session.get(), nullptr, 5, got, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionPush(session.get(), nullptr, 0, got, 0, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionPush(nullptr, nullptr, 0, got, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionEndInput(session.get(), nullptr, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionBreak(nullptr, got, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionSeek(session.get(), -1), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_SessionSeek(session.get(), ZQ_EVENTS_MAX_FRAME_INDEX + 1), ZQ_EVENTS_INVALID_ARGUMENT);
  zqEvents_SessionRelease(nullptr);
}

TEST(ZqEventsSettings, TheTableHoldsTheMergeGapAndThresholdEveryHostTakes) {
  const zqEventsSetting *p_gap = zqEvents_FindSetting("merge_gap");
  ASSERT_NE(p_gap, nullptr);
  EXPECT_EQ(p_gap->defaultValue, ZQ_EVENTS_DEFAULT_MERGE_GAP);
  EXPECT_EQ(p_gap->minimum, 0.0);
  EXPECT_EQ(p_gap->maximum, ZQ_EVENTS_MAX_MERGE_GAP);
  EXPECT_STREQ(p_gap->unit, "s");
  const zqEventsSetting *p_threshold = zqEvents_FindSetting("threshold");
  ASSERT_NE(p_threshold, nullptr);
  EXPECT_EQ(static_cast<float>(p_threshold->defaultValue), 0.99f);
  EXPECT_EQ(zqEvents_FindSetting("no_such_setting"), nullptr);
  EXPECT_EQ(zqEvents_FindSetting(nullptr), nullptr);
  const int32_t count = zqEvents_SettingCount();
  for (int32_t k = 0; k < count; ++k) {
    const zqEventsSetting *p = zqEvents_SettingAt(k);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(zqEvents_FindSetting(p->name), p) << p->name;  // names are unique
    EXPECT_LE(p->minimum, p->defaultValue);
    EXPECT_LE(p->defaultValue, p->maximum);
    EXPECT_STRNE(p->help, "");
  }
  EXPECT_EQ(zqEvents_SettingAt(count), nullptr);
  EXPECT_EQ(zqEvents_SettingAt(-1), nullptr);
  // The session takes the limit itself.
  zqEventsSessionConfig config = baseConfig();
  // The limit itself must be accepted and the next representable double above it refused, which
  // shows the check is inclusive.
  config.mergeGap = p_gap->maximum;
  SessionPtr at_limit(zqEvents_SessionCreate(&config, nullptr, nullptr, 0));
  EXPECT_TRUE(at_limit);
  config.mergeGap = std::nextafter(p_gap->maximum, 1e9);
  SessionPtr beyond(zqEvents_SessionCreate(&config, nullptr, nullptr, 0));
  EXPECT_FALSE(beyond);
}

TEST(ZqEventsSession, ThresholdsStartFromTheModelAndTheHostsTextGoesOverThem) {
  zqEventsSessionConfig config = baseConfig();
  // With no thresholds array the session reads the container, so its values and origin must match
  // what zqEvents_ReadRecommendedThresholds reports for the default folder.
  config.thresholds = nullptr;
  SessionPtr session = makeSession(config);
  float model[7];
  char error[256] = {0};
  const int32_t read = zqEvents_ReadRecommendedThresholds(nullptr, model, error, sizeof error);
  float values[7];
  int32_t origin = -1;
  ASSERT_EQ(zqEvents_SessionThresholds(session.get(), values, &origin), ZQ_EVENTS_OK);
  EXPECT_EQ(origin, read == ZQ_EVENTS_OK ? ZQ_EVENTS_THRESHOLDS_MODEL : ZQ_EVENTS_THRESHOLDS_ENGINE_DEFAULT);
  for (int c = 0; c < 7; ++c) EXPECT_EQ(values[c], model[c]);

  char note[256] = {0};
  // The text names class 3, and the test expects slot 2 to change to 0.25 while slot 0 keeps the
  // model's value.
  ASSERT_EQ(zqEvents_SessionSetThresholds(session.get(), nullptr, "3=0.25", note, sizeof note, error, sizeof error),
            ZQ_EVENTS_OK)
      << error;
  EXPECT_STRNE(note, "");  // below 0.5: the tie-break is told
  ASSERT_EQ(zqEvents_SessionThresholds(session.get(), values, &origin), ZQ_EVENTS_OK);
  EXPECT_EQ(origin, ZQ_EVENTS_THRESHOLDS_HOST);
  EXPECT_EQ(values[2], 0.25f);
  EXPECT_EQ(values[0], model[0]);
  // A refused text keeps the thresholds in use.
  EXPECT_EQ(zqEvents_SessionSetThresholds(session.get(), nullptr, "2=7", note, sizeof note, error, sizeof error),
            ZQ_EVENTS_ERROR);
  EXPECT_STRNE(error, "");
  ASSERT_EQ(zqEvents_SessionThresholds(session.get(), values, &origin), ZQ_EVENTS_OK);
  EXPECT_EQ(values[2], 0.25f);
}

}  // namespace
