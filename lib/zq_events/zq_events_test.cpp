// Tests of the events library: incident merging (a table of frame scripts),
// threshold parsing (a table of texts), dBFS, the container's optional
// streams, and the C interface of libzq_events.so.
#include <gtest/gtest.h>
#include <locale.h>
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <boost/filesystem.hpp>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "zq_core/zq_container_writer.h"
#include "zq_event_levels.h"
#include "zq_events.h"
#include "zq_incident_merger.h"
#include "zq_model_streams.h"
#include "zq_thresholds.h"

namespace zq_events {
namespace {

// ---------------------------------------------------------------- merging

// One frame of a script: what the engine reported and the frame's RMS.
struct ScriptFrame {
  zqAudioResult result;
  float rms;
  // True for frames pushed after the input ended; passed to the merger as its padding argument.
  bool padding;
};

// Builds a stream frame by frame: quiet frames unless told otherwise.
class Script {
 public:
  // Every frame starts quiet: processed set, no event, level 0 and an RMS of 100.
  explicit Script(int64_t frames) : m_frames(static_cast<size_t>(frames), ScriptFrame{quiet(), 100.0f, false}) {}
  // Frames [from, to] reported loud at the given RMS.
  Script &loud(int64_t from, int64_t to, float rms = 20000.0f) {
    // Sets the event and RMS of every frame in the inclusive range and leaves the level alone, so
    // loud and analysis can be combined on one frame.
    for (int64_t f = from; f <= to; ++f) {
      at(f).result.isEvent = 1;
      at(f).result.eventType = ZQ_AUDIO_EVENT_LOUD;
      at(f).rms = rms;
    }
    return *this;
  }
  // An analysis on frame f: class 0 for none.
  Script &analysis(int64_t f, int32_t class_index, float confidence = 0.0f) {
    zqAudioResult &r = at(f).result;
    // A nonzero level marks the frame as an analysis: 3 for a confidence of 0.95 or more, else 1,
    // so analysis(34, 0) has level 1 and no event. Class 0 leaves the event fields as they were,
    // so a loud frame stays loud.
    r.level = confidence >= 0.95f ? 3 : 1;
    if (class_index > 0) {
      r.isEvent = 1;
      r.eventType = ZQ_AUDIO_EVENT_CLASSIFIED;
      r.classIndex = class_index;
      r.confidence = confidence;
    }
    return *this;
  }
  Script &rms(int64_t f, float value) {
    at(f).rms = value;
    return *this;
  }
  // Frames from f on are padding after the end of the input.
  Script &paddingFrom(int64_t f) {
    // Marks every frame from f to the end of the script.
    for (size_t i = static_cast<size_t>(f); i < m_frames.size(); ++i) m_frames[i].padding = true;
    return *this;
  }
  const std::vector<ScriptFrame> &frames() const { return m_frames; }

 private:
  static zqAudioResult quiet() {
    zqAudioResult r;
    // Zeroes every field first so none is left uninitialised, then sets processed.
    std::memset(&r, 0, sizeof r);
    r.processed = 1;
    return r;
  }
  // vector::at throws std::out_of_range for an index outside the script.
  ScriptFrame &at(int64_t f) { return m_frames.at(static_cast<size_t>(f)); }
  std::vector<ScriptFrame> m_frames;
};

// An incident as expected, with the frame whose push reported it (-1: the flush).
struct Expected {
  int32_t kind;
  int32_t classIndex;
  int64_t startFrame;
  int64_t endFrame;
  int32_t analyses;
  int32_t loudFrames;
  int64_t reportedAt;
  // Nonzero only for the case that ends at the input's end.
  int32_t flags = 0;
};

struct MergeCase {
  const char *name;
  Script script;
  double mergeGap;
  std::vector<Expected> expected;
};

struct Reported {
  zqEventsIncident incident;
  int64_t at;
};

// Pushes frame i with index i and records at which push each incident came out; incidents from the
// final flush are recorded at -1. Label 0 is "background" and classes 1 to 7 get the short names
// each case's label check compares with.
std::vector<Reported> runScript(const Script &script, double merge_gap, bool report_opened = false) {
  MergerConfig config;
  config.mergeGap = merge_gap;
  config.reportOpened = report_opened;
  config.labels = {"background", "alarm", "siren", "glass", "bang", "dog", "scream", "speech"};
  IncidentMerger merger(config);
  std::vector<Reported> reported;
  std::vector<zqEventsIncident> out;
  int64_t f = 0;
  for (const ScriptFrame &frame : script.frames()) {
    out.clear();
    merger.push(f, frame.result, frame.rms, frame.padding, &out);
    for (const zqEventsIncident &i : out) reported.push_back({i, f});
    ++f;
  }
  out.clear();
  merger.flush(&out);
  for (const zqEventsIncident &i : out) reported.push_back({i, -1});
  return reported;
}

constexpr int32_t kLoud = ZQ_EVENTS_KIND_LOUD;
constexpr int32_t kClassified = ZQ_EVENTS_KIND_CLASSIFIED;

class Merging : public ::testing::TestWithParam<MergeCase> {};

TEST_P(Merging, GivesOneIncidentPerSound) {
  const MergeCase &c = GetParam();
  std::vector<Reported> got = runScript(c.script, c.mergeGap);
  ASSERT_EQ(got.size(), c.expected.size()) << c.name;
  for (size_t i = 0; i < got.size(); ++i) {
    const zqEventsIncident &g = got[i].incident;
    const Expected &e = c.expected[i];
    SCOPED_TRACE(std::string(c.name) + ", incident " + std::to_string(i));
    EXPECT_EQ(g.kind, e.kind);
    EXPECT_EQ(g.classIndex, e.classIndex);
    EXPECT_EQ(g.startFrame, e.startFrame);
    EXPECT_EQ(g.endFrame, e.endFrame);
    EXPECT_EQ(g.analyses, e.analyses);
    EXPECT_EQ(g.loudFrames, e.loudFrames);
    EXPECT_EQ(got[i].at, e.reportedAt);
    EXPECT_EQ(g.flags, e.flags);
    // No case asks for openings, so every incident comes out ended.
    EXPECT_EQ(g.state, ZQ_EVENTS_STATE_ENDED);
    // 640 samples at 16000 Hz are 0.04 s, so frame 10 starts at 0.4 s.
    EXPECT_DOUBLE_EQ(g.start, static_cast<double>(e.startFrame) * 0.04);
    EXPECT_NEAR(g.duration, g.end - g.start, 1e-12);
    // Class 0 never forms an incident, so its entry is empty; loud incidents carry an empty label.
    const char *const names[] = {"", "alarm", "siren", "glass", "bang", "dog", "scream", "speech"};
    EXPECT_STREQ(g.label, e.kind == kLoud ? "" : names[e.classIndex]);
  }
}

// 16000 Hz, 640-sample frames: 25 frames per second. With the default gap of
// 1 s an incident ends when frame end + 25 + 23 has been pushed.
std::vector<MergeCase> mergeCases() {
  // A classified analysis on frame f covers f - 24 to f, so analysis(34, ...) gives 10 to 35, end
  // exclusive, and analysis(59, ...) 35 to 60, cut to 50 when padding starts there. Loud incidents
  // end one past the last loud frame: loud(10, 12) ends at 13. The reporting push is endFrame + 24
  // + 25 times the gap: 13 + 24 + 25 = 62, 35 + 24 + 25 = 84, and at a gap of 0, 41 + 24 = 65.
  return {
        MergeCase{"loud frames whose analysis found no class form a loud incident",
                  Script(100).loud(10, 12).analysis(34, 0), 1.0,
                  {{kLoud, 0, 10, 13, 1, 3, 62}}},
        MergeCase{"a classified analysis takes its window's loud frames: one record for the sound",
                  Script(100).loud(10, 12).analysis(34, 1, 0.995f), 1.0,
                  {{kClassified, 1, 10, 35, 1, 3, 84}}},
        MergeCase{"consecutive analyses of one class form one incident",
                  Script(150).loud(10, 30).analysis(34, 2, 0.99f).loud(35, 50).analysis(59, 2, 0.999f), 1.0,
                  {{kClassified, 2, 10, 60, 2, 37, 109}}},
        MergeCase{"analyses of one class further apart than the gap stay apart",
                  Script(200).analysis(34, 2, 0.99f).analysis(94, 2, 0.99f), 1.0,
                  {{kClassified, 2, 10, 35, 1, 0, 84}, {kClassified, 2, 70, 95, 1, 0, 144}}},
        MergeCase{"a wider gap joins them",
                  Script(200).analysis(34, 2, 0.99f).analysis(94, 2, 0.99f), 1.5,
                  {{kClassified, 2, 10, 95, 2, 0, 156}}},
        MergeCase{"a gap of exactly the merge gap joins",
                  Script(200).analysis(34, 2, 0.99f).analysis(84, 2, 0.99f), 1.0,
                  {{kClassified, 2, 10, 85, 2, 0, 134}}},
        MergeCase{"different classes are different incidents",
                  Script(150).analysis(34, 1, 0.99f).analysis(59, 7, 0.99f), 1.0,
                  {{kClassified, 1, 10, 35, 1, 0, 84}, {kClassified, 7, 35, 60, 1, 0, 109}}},
        MergeCase{"loud frames of several unclassified windows within the gap join",
                  Script(150).loud(10, 14).analysis(34, 0).loud(36, 38).analysis(60, 0), 1.0,
                  {{kLoud, 0, 10, 39, 2, 8, 88}}},
        MergeCase{"a merge gap of 0 joins only touching intervals",
                  Script(150).loud(10, 34).analysis(34, 0).loud(35, 40).analysis(59, 0).loud(62, 62).analysis(86, 0),
                  0.0,
                  {{kLoud, 0, 10, 41, 2, 31, 65}, {kLoud, 0, 62, 63, 1, 1, 87}}},
        MergeCase{"an analysis that finds nothing in a window without loud frames adds nothing",
                  Script(100).analysis(34, 0), 1.0, {}},
        MergeCase{"loud frames whose analysis never came still count (stream ended)",
                  Script(20).loud(10, 12), 1.0,
                  {{kLoud, 0, 10, 13, 0, 3, -1}}},
        MergeCase{"loud frames whose analysis failed count once they are too old for one",
                  Script(100).loud(10, 12), 1.0,
                  {{kLoud, 0, 10, 13, 0, 3, 62}}},
        MergeCase{"a loud incident and a classified one of another sound both come out, oldest first",
                  Script(200).loud(10, 12).analysis(34, 0).analysis(70, 4, 0.97f), 1.0,
                  {{kLoud, 0, 10, 13, 1, 3, 62}, {kClassified, 4, 46, 71, 1, 0, 120}}},
        MergeCase{"an analysis completed with padding is marked and ends at the input's end",
                  Script(60).loud(40, 45).analysis(59, 3, 0.999f).paddingFrom(50), 1.0,
                  {{kClassified, 3, 35, 50, 1, 6, -1, ZQ_EVENTS_FLAG_END_OF_INPUT}}},
        MergeCase{"an open incident is completed by the flush",
                  Script(40).analysis(34, 5, 0.999f), 1.0,
                  {{kClassified, 5, 10, 35, 1, 0, -1}}}};
}

// gtest parameter names may hold only letters, digits and underscores, so the cases are named by
// index rather than by their sentences.
INSTANTIATE_TEST_SUITE_P(Table, Merging, ::testing::ValuesIn(mergeCases()),
                         [](const ::testing::TestParamInfo<MergeCase> &info) {
                           return "case" + std::to_string(info.index);
                         });

TEST(Merging, PeaksAreTheHighestConfidenceAndLevel) {
  Script script(150);
  script.loud(10, 12, 3276.8f).analysis(34, 1, 0.991f).rms(40, 32768.0f).analysis(59, 1, 0.999f).rms(70, 32768.0f);
  std::vector<Reported> got = runScript(script, 1.0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got[0].incident.peakConfidence, 0.999f);
  // The frame at 70 is outside the incident; the one at 40 is inside.
  EXPECT_NEAR(got[0].incident.peakDbfs, 0.0f, 1e-4);
  Script quieter(100);
  quieter.loud(10, 12, 3276.8f).analysis(34, 0);
  got = runScript(quieter, 1.0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got[0].incident.peakDbfs, -20.0f, 1e-4);
  EXPECT_EQ(got[0].incident.peakConfidence, 0.0f);
}

// 2400 samples at 48000 Hz are 50 ms: frame 30 starts at 30 * 0.05 = 1.5 s and, with padding from
// 35, the end is 35 * 0.05 = 1.75 s although frames 35 to 39 were pushed loud.
TEST(Merging, TimesFollowTheFrameLengthAndTheInputEnd) {
  MergerConfig config;
  config.sampleRate = 48000;
  config.frameSamples = 2400;  // 50 ms
  IncidentMerger merger(config);
  Script script(40);
  script.loud(30, 39).paddingFrom(35);
  std::vector<zqEventsIncident> out;
  int64_t f = 0;
  for (const ScriptFrame &frame : script.frames()) merger.push(f++, frame.result, frame.rms, frame.padding, &out);
  merger.flush(&out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0].start, 1.5);
  EXPECT_DOUBLE_EQ(out[0].end, 1.75);  // padding frames 35.. do not lengthen it
  EXPECT_DOUBLE_EQ(out[0].duration, 0.25);
}

// With reportOpened one incident comes out twice, opened and then ended, with the same id; the
// ended copy spans both analyses, 10 to 60.
TEST(Merging, ReportsOpeningsWithTheSameId) {
  Script script(150);
  script.loud(10, 12).analysis(34, 1, 0.995f).analysis(59, 1, 0.995f);
  std::vector<Reported> got = runScript(script, 1.0, true);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].incident.state, ZQ_EVENTS_STATE_OPENED);
  EXPECT_EQ(got[0].at, 34);  // as soon as the first analysis ran
  EXPECT_EQ(got[0].incident.startFrame, 10);
  EXPECT_EQ(got[1].incident.state, ZQ_EVENTS_STATE_ENDED);
  EXPECT_EQ(got[1].incident.id, got[0].incident.id);
  EXPECT_EQ(got[1].incident.endFrame, 60);
}

// The merger that sees every frame and the one told of the quiet frames only through skipTo must
// give the same incidents.
TEST(Merging, SkippingQuietFramesGivesTheSameIncidents) {
  // Every script of the table again, pushing only its first, loud, analysis
  // and padding frames and skipping the quiet ones in between.
  for (const MergeCase &c : mergeCases()) {
    MergerConfig config;
    config.mergeGap = c.mergeGap;
    IncidentMerger pushed(config), skipped(config);
    std::vector<zqEventsIncident> a, b;
    const std::vector<ScriptFrame> &frames = c.script.frames();
    int64_t next = 0;
    for (int64_t f = 0; f < static_cast<int64_t>(frames.size()); ++f) {
      const ScriptFrame &frame = frames[static_cast<size_t>(f)];
      pushed.push(f, frame.result, frame.rms, frame.padding, &a);
      // A frame counts as quiet with no event, analysis level 0 and no padding.
      const bool quiet = frame.result.isEvent == 0 && frame.result.level == 0 && !frame.padding;
      // Frame 0 is pushed even when quiet, so both streams begin at index 0.
      if (quiet && f > 0) continue;
      // skipTo is called only when frames were left out since the last push, since its target must
      // be beyond the next index.
      if (f > next) skipped.skipTo(f, &b);
      skipped.push(f, frame.result, frame.rms, frame.padding, &b);
      next = f + 1;
    }
    // Trailing quiet frames are skipped up to the script's length, so both mergers have passed the
    // same frames before the flush.
    if (static_cast<int64_t>(frames.size()) > next) skipped.skipTo(static_cast<int64_t>(frames.size()), &b);
    pushed.flush(&a);
    skipped.flush(&b);
    ASSERT_EQ(a.size(), b.size()) << c.name;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].kind, b[i].kind) << c.name;
      EXPECT_EQ(a[i].classIndex, b[i].classIndex) << c.name;
      EXPECT_EQ(a[i].startFrame, b[i].startFrame) << c.name;
      EXPECT_EQ(a[i].endFrame, b[i].endFrame) << c.name;
      EXPECT_EQ(a[i].analyses, b[i].analyses) << c.name;
      EXPECT_EQ(a[i].loudFrames, b[i].loudFrames) << c.name;
      EXPECT_EQ(a[i].flags, b[i].flags) << c.name;
    }
  }
  // skipTo needs a stream begun by a push, and after frame 0 a target greater than the next index,
  // 1.
  IncidentMerger merger{MergerConfig{}};
  std::vector<zqEventsIncident> out;
  EXPECT_THROW(merger.skipTo(5, &out), std::invalid_argument);  // no stream yet
  merger.push(0, zqAudioResult{}, 0.0f, false, &out);
  EXPECT_THROW(merger.skipTo(1, &out), std::invalid_argument);  // not ahead
}

// A stream's indices start at 0 or more and rise by exactly one per push: 5 then 5 or 7 is
// refused, 6 is accepted. After a flush, index 0 starts a new stream.
TEST(Merging, RefusesFramesOutOfOrderAndBadConfigurations) {
  IncidentMerger merger{MergerConfig{}};
  std::vector<zqEventsIncident> out;
  zqAudioResult quiet{};
  EXPECT_THROW(merger.push(-1, quiet, 0.0f, false, &out), std::invalid_argument);
  merger.push(5, quiet, 0.0f, false, &out);
  EXPECT_THROW(merger.push(5, quiet, 0.0f, false, &out), std::invalid_argument);
  EXPECT_THROW(merger.push(7, quiet, 0.0f, false, &out), std::invalid_argument);
  merger.push(6, quiet, 0.0f, false, &out);
  merger.flush(&out);
  merger.push(0, quiet, 0.0f, false, &out);  // a new stream after the flush
  // All frames were quiet, so neither the pushes nor the flush produced an incident.
  EXPECT_TRUE(out.empty());

  // MergerConfig's leading members are the sample rate, the frame length in samples and the merge
  // gap: a zero rate, a zero length, a negative gap and a NaN gap are each refused.
  for (MergerConfig bad : {MergerConfig{0, 640}, MergerConfig{16000, 0}, MergerConfig{16000, 640, -1.0},
                           MergerConfig{16000, 640, std::nan("")}}) {
    EXPECT_THROW(IncidentMerger{bad}, std::invalid_argument);
  }
  MergerConfig long_label;
  long_label.labels[3] = std::string(64, 'x');
  EXPECT_THROW(IncidentMerger{long_label}, std::invalid_argument);
}

// Indices stop at kMaxFrameIndex: INT64_MAX and the maximum + 1 are refused, skipTo may reach the
// maximum but not beyond, and an incident whose last frame is the maximum ends at maximum + 1 with
// a positive start time.
TEST(Merging, FrameIndicesStopAtTheDocumentedMaximumAndNeverWrap) {
  zqAudioResult quiet{};
  std::vector<zqEventsIncident> out;
  {
    IncidentMerger merger{MergerConfig{}};
    EXPECT_THROW(merger.push(INT64_MAX, quiet, 0.0f, false, &out), std::invalid_argument);
    EXPECT_THROW(merger.push(kMaxFrameIndex + 1, quiet, 0.0f, false, &out), std::invalid_argument);
    merger.push(kMaxFrameIndex - 30, quiet, 0.0f, false, &out);
    EXPECT_THROW(merger.skipTo(kMaxFrameIndex + 2, &out), std::invalid_argument);
    merger.skipTo(kMaxFrameIndex, &out);
    // A loud, classified last frame: its incident ends at the maximum + 1.
    zqAudioResult last{};
    last.isEvent = 1;
    last.eventType = ZQ_AUDIO_EVENT_CLASSIFIED;
    last.classIndex = 2;
    last.confidence = 0.99f;
    last.level = 3;
    merger.push(kMaxFrameIndex, last, 1000.0f, false, &out);
    // The stream is at its end: the next index does not exist.
    EXPECT_THROW(merger.push(kMaxFrameIndex + 1, quiet, 0.0f, false, &out), std::invalid_argument);
    merger.flush(&out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].endFrame, kMaxFrameIndex + 1);
    EXPECT_GT(out[0].start, 0.0);
    merger.push(0, quiet, 0.0f, false, &out);  // a new stream after the flush
  }
  // Through the C interface: refused as an invalid argument, the stream unchanged.
  zqEventsMergerConfig config{16000, 640, -1.0, 0, nullptr};
  zqEventsMerger *p_merger = zqEvents_MergerCreate(&config);
  ASSERT_NE(p_merger, nullptr);
  zqEventsIncident buffer[ZQ_EVENTS_OUTPUT_CAPACITY];
  int32_t count = 0;
  EXPECT_EQ(zqEvents_MergerPush(p_merger, INT64_MAX, &quiet, 0.0f, 0, buffer, ZQ_EVENTS_OUTPUT_CAPACITY, &count),
            ZQ_EVENTS_INVALID_ARGUMENT);
  // ZQ_EVENTS_MAX_FRAME_INDEX is accepted as the stream's first index, while INT64_MAX before it
  // and INT64_MIN after it are refused.
  EXPECT_EQ(zqEvents_MergerPush(p_merger, ZQ_EVENTS_MAX_FRAME_INDEX, &quiet, 0.0f, 0, buffer,
                                ZQ_EVENTS_OUTPUT_CAPACITY, &count),
            ZQ_EVENTS_OK);
  EXPECT_EQ(zqEvents_MergerPush(p_merger, INT64_MIN, &quiet, 0.0f, 0, buffer, ZQ_EVENTS_OUTPUT_CAPACITY, &count),
            ZQ_EVENTS_INVALID_ARGUMENT);
  zqEvents_MergerRelease(p_merger);
}

// ---------------------------------------------------------------- dBFS

TEST(Levels, RmsToDbfs) {
  struct Case {
    float rms;
    float dbfs;
  };
  for (const Case &c : {Case{32768.0f, 0.0f}, Case{3276.8f, -20.0f}, Case{1.0f, -90.309f}, Case{750.0f, -32.808f},
                        Case{7500.0f, -12.807f}, Case{0.0f, -150.0f}, Case{-5.0f, -150.0f}, Case{NAN, -150.0f},
                        Case{1e-9f, -150.0f}}) {
    EXPECT_NEAR(rmsToDbfs(c.rms), c.dbfs, 1e-3) << c.rms;
  }
  EXPECT_NEAR(dbfsToRms(-20.0f), 3276.8f, 1e-2);
  EXPECT_NEAR(dbfsToRms(rmsToDbfs(750.0f)), 750.0f, 1e-2);
  // The C function gives exactly ZQ_EVENTS_SILENCE_DBFS for silence, compared without tolerance.
  EXPECT_EQ(zqEvents_RmsToDbfs(0.0f), ZQ_EVENTS_SILENCE_DBFS);
}

// ---------------------------------------------------------------- thresholds

const ClassLabels kLabels = {"background", "alarm", "siren", "glass_breaking", "bang", "dog_bark", "scream_shout",
                             "speech"};

// expected holds classes 1 to 7 at indices 0 to 6: "siren=0.5" sets index 1 and "4=0.95" sets
// class 4, index 3.
struct ThresholdCase {
  const char *text;
  Thresholds expected;  // starting from 0.99 everywhere
  // True where the parser must add a note naming the lowest class index; in this table those are
  // exactly the texts that set some threshold below 0.5.
  bool note;
};

class ThresholdsAccepted : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(ThresholdsAccepted, AsWritten) {
  Thresholds values;
  values.fill(0.99f);
  // The note starts stale, so the check shows the parser rewrites it, emptied when there is
  // nothing to say.
  std::string note = "stale";
  ASSERT_EQ(parseThresholds(GetParam().text, kLabels, &values, &note), "") << GetParam().text;
  for (size_t i = 0; i < values.size(); ++i) EXPECT_FLOAT_EQ(values[i], GetParam().expected[i]) << i;
  EXPECT_EQ(!note.empty(), GetParam().note) << note;
  if (GetParam().note) {
    EXPECT_NE(note.find("lowest class index"), std::string::npos) << note;
  }
}

// Accepted: one value for all seven classes, seven comma-separated values, or label=value pairs
// matched ignoring case whose key may be a class number; spaces around items, a leading '+', a
// missing leading digit and an exponent are allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, ThresholdsAccepted,
    ::testing::Values(
        ThresholdCase{"0.5", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, false},
        ThresholdCase{" 0.3 ", {0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, true},
        ThresholdCase{"0.1,0.2,0.3,0.4,0.5,0.6,1", {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 1.0f}, true},
        ThresholdCase{"0.9, 0.8 ,0.7,0.6, 0.5,0.55 , 0", {0.9f, 0.8f, 0.7f, 0.6f, 0.5f, 0.55f, 0.0f}, true},
        ThresholdCase{"siren=0.5, dog_bark=0.7", {0.99f, 0.5f, 0.99f, 0.99f, 0.7f, 0.99f, 0.99f}, false},
        ThresholdCase{" Siren = 0.6 ,4=0.95", {0.99f, 0.6f, 0.99f, 0.95f, 0.99f, 0.99f, 0.99f}, false},
        ThresholdCase{"SPEECH=0.2", {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.2f}, true},
        ThresholdCase{"alarm=1,glass_breaking=0", {1.0f, 0.99f, 0.0f, 0.99f, 0.99f, 0.99f, 0.99f}, true},
        ThresholdCase{"+0.5", {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, false},
        ThresholdCase{"siren=.75,bang=5e-1", {0.99f, 0.75f, 0.99f, 0.5f, 0.99f, 0.99f, 0.99f}, false}));

struct RefusedCase {
  const char *text;
  const char *message;
};

class ThresholdsRefused : public ::testing::TestWithParam<RefusedCase> {};

// A refused text gives its reason and leaves every value at 0.99; the note pointer may be null.
TEST_P(ThresholdsRefused, WithAReasonAndNoChange) {
  Thresholds values;
  values.fill(0.99f);
  const std::string problem = parseThresholds(GetParam().text, kLabels, &values, nullptr);
  EXPECT_NE(problem.find(GetParam().message), std::string::npos) << GetParam().text << ": " << problem;
  for (float v : values) EXPECT_EQ(v, 0.99f);
}

// Refused: class 0 by label in any case or by number, unknown labels with the valid ones listed,
// values outside 0 to 1 or not finite, counts other than one or seven, mixed forms, repeated
// classes, empty items, hex floats, trailing text and 1e400, which is read as not a number.
INSTANTIATE_TEST_SUITE_P(
    Table, ThresholdsRefused,
    ::testing::Values(RefusedCase{"background=0.5", "valid labels: alarm, siren, glass_breaking"},
                      RefusedCase{"Background=0.5", "is the background"},
                      RefusedCase{"0=0.5", "class 0 is the background"},
                      RefusedCase{"kazoo=0.5", "no class labelled 'kazoo'; valid labels: alarm, siren"},
                      RefusedCase{"8=0.5", "there is no class 8"},
                      RefusedCase{"alarm=-1", "between 0 and 1"}, RefusedCase{"alarm=1.5", "between 0 and 1"},
                      RefusedCase{"-0.1", "between 0 and 1"}, RefusedCase{"alarm=nan", "not a number"},
                      RefusedCase{"alarm=inf", "between 0 and 1"}, RefusedCase{"alarm=", "not a number"},
                      RefusedCase{"0.5,0.5", "one value for all seven classes, seven values"},
                      RefusedCase{"1,1,1,1,1,1,x", "not a number: 'x'"}, RefusedCase{"", "no thresholds"},
                      RefusedCase{"  ", "no thresholds"}, RefusedCase{"siren=0.5,Siren=0.6", "two thresholds"},
                      RefusedCase{"alarm=0.5,0.3", "mix"}, RefusedCase{"alarm=0.5,,siren=0.5", "empty item"},
                      RefusedCase{"=0.5", "no class labelled ''"},
                      RefusedCase{"0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8", "not 8 values"},
                      RefusedCase{"alarm=0,5", "mix"}, RefusedCase{"siren=+-0.5", "not a number"},
                      RefusedCase{"1e400", "not a number"}, RefusedCase{"0x1p-1", "not a number"},
                      RefusedCase{"siren=0.5x", "not a number: '0.5x'"}));

// Class 0 is left out and numbers print in their shortest form, 1 rather than 1.0; reading the
// text back gives the same floats, compared exactly.
TEST(Thresholds, TextReadsBackToTheSameValues) {
  const Thresholds values = {0.5f, 0.25f, 1.0f, 0.0f, 0.875f, 0.9375f, 0.99f};
  const std::string text = thresholdsText(values, kLabels);
  EXPECT_EQ(text, "alarm=0.5,siren=0.25,glass_breaking=1,bang=0,dog_bark=0.875,scream_shout=0.9375,speech=0.99");
  Thresholds back;
  back.fill(0.5f);
  ASSERT_EQ(parseThresholds(text, kLabels, &back, nullptr), "");
  EXPECT_EQ(back, values);
}

// The POSIX per-thread locales this needs (newlocale, uselocale) and
// localedef are not on Windows.
#ifndef _WIN32
// A locale whose decimal separator is a comma: de_DE.UTF-8 when installed,
// else compiled into folder with localedef (found through LOCPATH). Null
// when neither works.
locale_t commaLocale(const std::string &folder) {
  for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    locale_t locale = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (locale != static_cast<locale_t>(0)) return locale;
  }
  // Compiles the German locale into folder; all output is discarded, so only the status tells
  // whether it worked.
  const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
  // system() gives a wait status: exit code 1 (warnings only) is 256.
  const int status = std::system(command.c_str());
  // -1 means the command could not run; a command that did not exit normally, or exited above 1,
  // made no locale.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) > 1) return static_cast<locale_t>(0);
  // LOCPATH is set only around newlocale and removed at once, so later locale lookups in the
  // process are not sent to the temporary folder.
  setenv("LOCPATH", folder.c_str(), 1);
  locale_t locale = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(0));
  unsetenv("LOCPATH");
  return locale;
}

// The comma locale is made current for this thread only, and everything it could affect runs
// before the previous locale is restored and the folder removed; the checks come afterwards, so a
// failing ASSERT, which returns from the test, cannot leave the locale in place.
TEST(Thresholds, NumbersReadAndWriteTheSameUnderACommaLocale) {
  const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zq-locale-%%%%%%%%");
  boost::filesystem::create_directories(folder);
  locale_t comma = commaLocale(folder.string());
  if (comma == static_cast<locale_t>(0)) {
    boost::filesystem::remove_all(folder);
    GTEST_SKIP() << "no locale with a decimal comma is installed and localedef could not make one";
  }
  const locale_t previous = uselocale(comma);
  char check[16];
  std::snprintf(check, sizeof check, "%.1f", 0.5);
  const std::string printed = check;
  Thresholds values;
  values.fill(0.99f);
  const std::string problem = parseThresholds("0.5", kLabels, &values, nullptr);
  const std::string pairs_problem = parseThresholds("siren=0.25", kLabels, &values, nullptr);
  const std::string text = thresholdsText(values, kLabels);
  float c_values[7] = {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f};
  const int32_t c_status = zqEvents_ParseThresholds("0.75", nullptr, c_values, nullptr, 0, nullptr, 0);
  uselocale(previous);
  freelocale(comma);
  boost::filesystem::remove_all(folder);

  // Shows the locale really prints 0.5 as "0,5"; without that the other checks would prove
  // nothing.
  ASSERT_EQ(printed, "0,5") << "the locale does not use a decimal comma";
  EXPECT_EQ(problem, "");
  EXPECT_EQ(pairs_problem, "");
  EXPECT_FLOAT_EQ(values[0], 0.5f);
  EXPECT_FLOAT_EQ(values[1], 0.25f);
  // "0.5" set all seven values, then "siren=0.25" changed index 1; the text still uses dots under
  // the comma locale.
  EXPECT_EQ(text, "alarm=0.5,siren=0.25,glass_breaking=0.5,bang=0.5,dog_bark=0.5,scream_shout=0.5,speech=0.5");
  EXPECT_EQ(c_status, ZQ_EVENTS_OK);
  // Null labels and null note and error buffers are accepted; "0.75" sets every class, index 3
  // among them.
  EXPECT_FLOAT_EQ(c_values[3], 0.75f);
}
#endif  // _WIN32

// ---------------------------------------------------------------- container streams

class ModelStreams : public ::testing::Test {
 protected:
  // Each test gets its own unique temporary folder, removed in TearDown.
  void SetUp() override {
    m_folder = (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("zq-events-%%%%%%%%")).string();
    boost::filesystem::create_directories(m_folder);
  }
  void TearDown() override { boost::filesystem::remove_all(m_folder); }
  std::string write(const std::vector<zq::ContainerEntry> &extra) {
    // Every container written here holds the tflite and tflite_spec entries, followed by the
    // streams under test.
    std::vector<zq::ContainerEntry> entries = {{"tflite", "not read here"}, {"tflite_spec", "{}"}};
    entries.insert(entries.end(), extra.begin(), extra.end());
    zq::writeContainer(containerPathIn(m_folder), entries);
    return m_folder;
  }
  std::string m_folder;
};

// With all three streams present each is read: labels by index, the sample rate and frame length
// with an extra key such as "trained" ignored, and the seven thresholds in order.
TEST_F(ModelStreams, ReadsAllThreeWhenPresent) {
  write({{"labels", "[\"background\",\"alarm\",\"siren\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]"},
         {"model_info", "{\"sample_rate\": 32000, \"frame_ms\": 50, \"trained\": \"2026\"}"},
         {"thresholds", "[0.5, 0.6, 0.7, 0.8, 0.9, 1, 0]"}});
  const ModelDescription model = describeModel(containerPathIn(m_folder));
  EXPECT_EQ(model.labels.status, StreamStatus::kRead);
  EXPECT_EQ(model.labels.value[2], "siren");
  EXPECT_EQ(model.info.status, StreamStatus::kRead);
  EXPECT_EQ(model.info.value.sampleRate, 32000);
  EXPECT_EQ(model.info.value.frameMs, 50);
  EXPECT_EQ(model.thresholds.status, StreamStatus::kRead);
  EXPECT_EQ(model.thresholds.value, (Thresholds{0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 0.0f}));
  EXPECT_EQ(modelProblem(model), "");
}

// Absent streams are no problem: labels default to class_1 for class 1 and so on, the model info
// to 16000 Hz and 40 ms, and every threshold to 0.99.
TEST_F(ModelStreams, AbsentStreamsGiveDefaults) {
  write({});
  const ModelDescription model = describeModel(containerPathIn(m_folder));
  EXPECT_EQ(model.labels.status, StreamStatus::kAbsent);
  EXPECT_EQ(model.labels.value, defaultLabels());
  EXPECT_EQ(model.labels.value[1], "class_1");
  EXPECT_EQ(model.info.status, StreamStatus::kAbsent);
  EXPECT_EQ(model.info.value.sampleRate, 16000);
  EXPECT_EQ(model.info.value.frameMs, 40);
  EXPECT_EQ(model.thresholds.status, StreamStatus::kAbsent);
  for (float v : model.thresholds.value) EXPECT_EQ(v, 0.99f);
  EXPECT_EQ(modelProblem(model), "") << "absent streams are no problem";
}

struct BadStream {
  const char *key;
  std::string bytes;
  const char *message;
};

class ModelStreamsRefuse : public ModelStreams, public ::testing::WithParamInterface<BadStream> {};

// A broken stream has status kError and a problem that names it in quotes and is also the model's
// problem; the sample rate and thresholds show their defaults, and the labels too when they are
// the broken stream.
TEST_P(ModelStreamsRefuse, BrokenStreamsWithDefaults) {
  write({{GetParam().key, GetParam().bytes}});
  const ModelDescription model = describeModel(containerPathIn(m_folder));
  const std::string key = GetParam().key;
  const StreamStatus status = key == "labels" ? model.labels.status
                              : key == "model_info" ? model.info.status
                                                    : model.thresholds.status;
  const std::string problem = key == "labels" ? model.labels.problem
                              : key == "model_info" ? model.info.problem
                                                    : model.thresholds.problem;
  EXPECT_EQ(status, StreamStatus::kError);
  EXPECT_NE(problem.find(GetParam().message), std::string::npos) << problem;
  EXPECT_EQ(modelProblem(model), problem) << "a broken stream refuses the model";
  EXPECT_NE(problem.find("\"" + key + "\""), std::string::npos) << "the reason names the stream: " << problem;
  // For other keys the labels are compared with themselves, which always holds, so they are
  // checked only when the labels stream is the broken one.
  EXPECT_EQ(model.labels.value, key == "labels" ? defaultLabels() : model.labels.value);
  EXPECT_EQ(model.info.value.sampleRate, 16000);
  for (float v : model.thresholds.value) EXPECT_EQ(v, 0.99f);
}

// Labels must be eight strings of at most 63 bytes of valid UTF-8, with no control character (C1
// ones such as U+0085 and NUL included), not empty, without '=' or ',', without leading or
// trailing spaces, not a number and not repeated ignoring case, class 0 included. Model info needs
// both keys as positive integers that fit; thresholds need exactly seven numbers from 0 to 1.
// 100000 nested brackets get the ordinary message.
INSTANTIATE_TEST_SUITE_P(
    Table, ModelStreamsRefuse,
    ::testing::Values(BadStream{"labels", "[\"a\",\"b\"]", "2 names, not 8"},
                      BadStream{"labels", "[1,2,3,4,5,6,7,8]", "not a string"},
                      BadStream{"labels", "[\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\",\"" + std::string(64, 'h') + "\"]",
                                "longer than 63 bytes"},
                      BadStream{"labels", std::string(100000, '['), "not a JSON array"},
                      BadStream{"model_info", "[16000, 40]", "not a JSON object"},
                      BadStream{"model_info", "{\"sample_rate\": 16000}", "positive integers"},
                      BadStream{"model_info", "{\"sample_rate\": -16000, \"frame_ms\": 40}", "positive integers"},
                      BadStream{"model_info", "{\"sample_rate\": 16000.5, \"frame_ms\": 40}", "positive integers"},
                      BadStream{"model_info", "{\"sample_rate\": 99999999999, \"frame_ms\": 40}", "positive integers"},
                      BadStream{"thresholds", "[0.5, 0.5]", "seven numbers"},
                      BadStream{"thresholds", "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1.5]", "between 0 and 1"},
                      BadStream{"thresholds", "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, \"x\"]", "between 0 and 1"},
                      BadStream{"thresholds", "{}", "seven numbers"},
                      BadStream{"thresholds", "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5]", "seven numbers"},
                      BadStream{"thresholds", "[0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 1e400]", "seven numbers"},
                      BadStream{"thresholds", std::string(100000, '[') + std::string(100000, ']'), "seven numbers"},
                      BadStream{"model_info", std::string(100000, '{'), "not a JSON object"},
                      // Labels that could not be written back into a threshold
                      // setting, or printed safely.
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\xff\"]",
                                "not valid UTF-8"},
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"\\ud800\"]",
                                "not a JSON array"},
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\\u001b[31m\"]",
                                "name 7 holds a control character"},
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\\u0085\"]",
                                "name 7 holds a control character"},
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\\u0000\"]",
                                "name 7 holds a control character"},
                      BadStream{"labels", "[\"background\",\"a\",\"\",\"c\",\"d\",\"e\",\"f\",\"g\"]",
                                "name 2 is empty"},
                      BadStream{"labels", "[\"background\",\"a\",\"b=1\",\"c\",\"d\",\"e\",\"f\",\"g\"]",
                                "name 2 holds '=' or ','"},
                      BadStream{"labels", "[\"background\",\"a\",\"b,c\",\"c\",\"d\",\"e\",\"f\",\"g\"]",
                                "name 2 holds '=' or ','"},
                      BadStream{"labels", "[\"background\",\" a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g\"]",
                                "name 1 begins or ends with a space"},
                      BadStream{"labels", "[\"background\",\"a\",\"b\",\"3\",\"d\",\"e\",\"f\",\"g\"]",
                                "name 3 is a number"},
                      BadStream{"labels", "[\"background\",\"siren\",\"b\",\"c\",\"d\",\"e\",\"f\",\"Siren\"]",
                                "names \"Siren\" twice (names 1 and 7"},
                      BadStream{"labels", "[\"x\",\"a\",\"b\",\"c\",\"d\",\"e\",\"f\",\"X\"]",
                                "names \"X\" twice (names 0 and 7"}));

// Only the three stream names, spelt exactly, are checked, so "Labels" and "tflite" pass whatever
// their bytes. A label with a non-ASCII letter or an inner space is accepted, and each refusal
// names its stream in quotes.
TEST(ModelStreamRules, NamedStreamsFollowTheirRulesOthersAreFree) {
  EXPECT_EQ(optionalStreamProblem("labels", "[\"background\",\"Sirène\",\"b\",\"c\",\"d\",\"e\",\"f\",\"g h\"]"),
            "");
  EXPECT_EQ(optionalStreamProblem("model_info", "{\"sample_rate\": 16000, \"frame_ms\": 40}"), "");
  EXPECT_EQ(optionalStreamProblem("thresholds", "[0, 0.5, 1, 0.5, 0.5, 0.5, 0.5]"), "");
  EXPECT_NE(optionalStreamProblem("thresholds", "[0.5]").find("\"thresholds\""), std::string::npos);
  EXPECT_NE(optionalStreamProblem("model_info", "").find("\"model_info\""), std::string::npos);
  EXPECT_NE(optionalStreamProblem("labels", "[]").find("\"labels\""), std::string::npos);
  EXPECT_EQ(optionalStreamProblem("Labels", "not checked"), "");
  EXPECT_EQ(optionalStreamProblem("tflite", "not checked"), "");
}

// The first pass writes nothing, so the container is missing; the second writes bytes that are no
// container. Either way all three streams are kError and the labels take the defaults.
TEST_F(ModelStreams, UnreadableContainerGivesDefaultsAndTheReason) {
  for (const std::string &content : {std::string(), std::string("not a container at all")}) {
    if (!content.empty()) {
      std::FILE *p_file = std::fopen(containerPathIn(m_folder).c_str(), "wb");
      ASSERT_NE(p_file, nullptr);
      std::fwrite(content.data(), 1, content.size(), p_file);
      std::fclose(p_file);
    }
    const ModelDescription model = describeModel(containerPathIn(m_folder));
    EXPECT_EQ(model.labels.status, StreamStatus::kError);
    EXPECT_EQ(model.info.status, StreamStatus::kError);
    EXPECT_EQ(model.thresholds.status, StreamStatus::kError);
    EXPECT_NE(model.labels.problem.find("cannot be read"), std::string::npos) << model.labels.problem;
    EXPECT_EQ(model.labels.value, defaultLabels());
  }
}

// ---------------------------------------------------------------- C interface

TEST(CInterface, MergerHandsOutIncidentsThroughSmallBuffers) {
  zqEventsLabels labels;
  ASSERT_EQ(zqEvents_DefaultLabels(&labels), ZQ_EVENTS_OK);
  // The default name of class 1 is class_1; it is replaced so the label copied into the incident
  // can be checked.
  std::strcpy(labels.names[1], "alarm");
  zqEventsMergerConfig config{16000, 640, -1.0, 0, &labels};
  zqEventsMerger *p_merger = zqEvents_MergerCreate(&config);
  ASSERT_NE(p_merger, nullptr);
  // Loud frames 0, 2, 4, ... never analysed; with a gap of 1 s they join, so
  // check the queueing with a classified and a loud incident instead.
  Script script(60);
  script.loud(10, 12).analysis(34, 1, 0.999f).loud(40, 41);
  zqEventsIncident out[1];
  int32_t count = -1;
  int64_t f = 0;
  for (const ScriptFrame &frame : script.frames()) {
    ASSERT_EQ(zqEvents_MergerPush(p_merger, f++, &frame.result, frame.rms, 0, out, 1, &count), ZQ_EVENTS_OK);
    EXPECT_EQ(count, 0);
  }
  std::vector<zqEventsIncident> got;
  do {
    ASSERT_EQ(zqEvents_MergerFlush(p_merger, out, 1, &count), ZQ_EVENTS_OK);
    if (count == 1) got.push_back(out[0]);
  } while (count > 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, ZQ_EVENTS_KIND_CLASSIFIED);
  EXPECT_STREQ(got[0].label, "alarm");
  // 10 * 0.04 = 0.4 s and 35 * 0.04 = 1.4 s, the window of the analysis on frame 34.
  EXPECT_DOUBLE_EQ(got[0].start, 0.4);
  EXPECT_DOUBLE_EQ(got[0].end, 1.4);
  EXPECT_EQ(got[1].kind, ZQ_EVENTS_KIND_LOUD);
  EXPECT_EQ(got[1].startFrame, 40);

  zqAudioResult quiet{};
  // Capacity 0, a null result and flags 4 are each refused before the merger sees the frame; frame
  // 3 then starts a new stream after the flush, and pushing 3 again is refused by the merger.
  EXPECT_EQ(zqEvents_MergerPush(p_merger, 0, &quiet, 0.0f, 0, out, 0, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_MergerPush(p_merger, 0, nullptr, 0.0f, 0, out, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_MergerPush(p_merger, 0, &quiet, 0.0f, 4, out, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_MergerPush(p_merger, 3, &quiet, 0.0f, 0, out, 1, &count), ZQ_EVENTS_OK);
  EXPECT_EQ(zqEvents_MergerPush(p_merger, 3, &quiet, 0.0f, 0, out, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_MergerFlush(nullptr, out, 1, &count), ZQ_EVENTS_INVALID_ARGUMENT);
  zqEvents_MergerRelease(p_merger);
  // Releasing null does nothing.
  zqEvents_MergerRelease(nullptr);

  EXPECT_EQ(zqEvents_MergerCreate(nullptr), nullptr);
  zqEventsMergerConfig bad{16000, 0, 1.0, 0, nullptr};
  EXPECT_EQ(zqEvents_MergerCreate(&bad), nullptr);
  // A NaN gap is not below 0, so it is not replaced by the default and the merger refuses the
  // configuration.
  bad = {16000, 640, std::nan(""), 0, nullptr};
  EXPECT_EQ(zqEvents_MergerCreate(&bad), nullptr);
}

// With the default labels "class_2=0.3" sets index 1 and adds a note; "alarm=0.5" names no default
// label, so it is refused with its reason cut to 15 bytes plus the NUL of the 16-byte buffer, and
// the values are kept.
TEST(CInterface, ParseThresholdsWritesNoteAndTruncatedError) {
  float values[7] = {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f};
  char note[256], error[16];
  EXPECT_EQ(zqEvents_ParseThresholds("class_2=0.3", nullptr, values, note, sizeof note, error, sizeof error),
            ZQ_EVENTS_OK);
  EXPECT_FLOAT_EQ(values[1], 0.3f);
  EXPECT_NE(std::string(note).find("lowest class index"), std::string::npos);
  EXPECT_EQ(zqEvents_ParseThresholds("alarm=0.5", nullptr, values, note, sizeof note, error, sizeof error),
            ZQ_EVENTS_ERROR);
  EXPECT_EQ(std::strlen(error), sizeof error - 1);  // cut to fit, NUL-terminated
  EXPECT_FLOAT_EQ(values[0], 0.99f);
  EXPECT_EQ(zqEvents_ParseThresholds(nullptr, nullptr, values, nullptr, 0, nullptr, 0), ZQ_EVENTS_INVALID_ARGUMENT);
  // Null note and error buffers with size 0 are accepted; "0.5" sets all seven classes.
  EXPECT_EQ(zqEvents_ParseThresholds("0.5", nullptr, values, nullptr, 0, nullptr, 0), ZQ_EVENTS_OK);
  EXPECT_FLOAT_EQ(values[6], 0.5f);
}

// Labels as a host hands them over, with the characters the text form
// splits at: entries take each label whole.
zqEventsLabels entryLabels() {
  zqEventsLabels labels;
  const char *names[] = {"background", "alarm", "door=open", "glass, breaking", "bang", " dog ", "scream", "speech"};
  for (size_t i = 0; i < 8; ++i) std::snprintf(labels.names[i], sizeof labels.names[i], "%s", names[i]);
  return labels;
}

// Entry names match ignoring case ("DOOR=OPEN"), keep their commas and spaces, and may be class
// numbers: "7" sets speech at index 6, and door=open, class 2, gets 0.5 at index 1.
TEST(CInterface, ThresholdEntriesTakeEachLabelWhole) {
  const zqEventsLabels labels = entryLabels();
  float values[7] = {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f};
  const char *names[] = {"DOOR=OPEN", "glass, breaking", " dog ", "7"};
  const double given[] = {0.5, 0.25, 1.0, 0.0};
  char note[256] = "stale", error[256] = "";
  // Starts at 99 so the check shows an accepted call sets it to -1.
  int32_t refused = 99;
  ASSERT_EQ(zqEvents_ApplyThresholdEntries(names, given, 4, &labels, values, &refused, note, sizeof note, error,
                                           sizeof error),
            ZQ_EVENTS_OK)
      << error;
  EXPECT_EQ(refused, -1);
  const float expected[7] = {0.99f, 0.5f, 0.25f, 0.99f, 1.0f, 0.99f, 0.0f};
  for (size_t i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(values[i], expected[i]) << i;
  EXPECT_NE(std::string(note).find("lowest class index"), std::string::npos) << note;
  // Nothing given changes nothing, and says nothing.
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(nullptr, nullptr, 0, &labels, values, &refused, note, sizeof note, error,
                                           sizeof error),
            ZQ_EVENTS_OK);
  // The note buffer is emptied even when there is nothing to apply.
  EXPECT_STREQ(note, "");
  EXPECT_FLOAT_EQ(values[1], 0.5f);
}

struct RefusedEntryCase {
  std::vector<const char *> names;
  std::vector<double> values;
  int32_t refused;      // index of the entry the refusal names
  const char *message;  // part of the reason
};

// Each case is refused as a whole: *p_refused names the failing entry, 1 for "kazoo" after a valid
// "alarm", the reason holds the message, and no value changes although earlier entries were valid.
TEST(CInterface, ThresholdEntriesRefuseNamingTheEntry) {
  const zqEventsLabels labels = entryLabels();
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<RefusedEntryCase> cases = {
      {{"alarm", "kazoo"}, {0.5, 0.5}, 1, "no class labelled 'kazoo'; valid labels: alarm, door=open, glass, breaking"},
      {{"door"}, {0.5}, 0, "no class labelled 'door'"},                // the text form's key of "door=open"
      {{"glass"}, {0.5}, 0, "no class labelled 'glass'"},              // nor a piece of a label with a comma
      {{"dog"}, {0.5}, 0, "no class labelled 'dog'"},                  // its spaces are part of it
      {{"Background"}, {0.5}, 0, "is the background"},
      {{"0"}, {0.5}, 0, "class 0 is the background"},
      {{"8"}, {0.5}, 0, "there is no class 8"},
      {{""}, {0.5}, 0, "no class labelled ''"},
      {{"alarm", "ALARM"}, {0.5, 0.6}, 1, "class 1 (alarm) is given two thresholds"},
      {{"alarm", "1"}, {0.5, 0.6}, 1, "two thresholds"},
      {{"bang", "alarm"}, {0.5, 1.5}, 1, "the threshold of 'alarm' must be between 0 and 1 (a probability), not 1.5"},
      {{"alarm"}, {-0.25}, 0, "not -0.25"},
      {{"alarm"}, {inf}, 0, "not inf"},
      {{"speech"}, {nan}, 0, "the threshold of 'speech' is not a number: 'nan'"},
  };
  for (const RefusedEntryCase &c : cases) {
    SCOPED_TRACE(c.message);
    float values[7] = {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f};
    char error[512] = "";
    // -7 is a value no call sets, so a refusal that left it untouched would show.
    int32_t refused = -7;
    EXPECT_EQ(zqEvents_ApplyThresholdEntries(c.names.data(), c.values.data(), static_cast<int32_t>(c.names.size()),
                                             &labels, values, &refused, nullptr, 0, error, sizeof error),
              ZQ_EVENTS_ERROR);
    EXPECT_EQ(refused, c.refused);
    EXPECT_NE(std::string(error).find(c.message), std::string::npos) << error;
    for (float v : values) EXPECT_EQ(v, 0.99f) << "changed although refused";
  }
}

// *p_refused becomes -1 even when the arguments are refused; null thresholds, a negative count,
// null arrays with a positive count and a null name within count are each refused, and the values
// stay as they were.
TEST(CInterface, ThresholdEntriesRefuseMissingArguments) {
  float values[7] = {0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f, 0.99f};
  const char *names[] = {"alarm", nullptr};
  const double given[] = {0.5, 0.5};
  int32_t refused = 5;
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(names, given, 1, nullptr, nullptr, &refused, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(refused, -1);
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(names, given, -1, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(nullptr, given, 1, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_INVALID_ARGUMENT);
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(names, nullptr, 1, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_INVALID_ARGUMENT);
  // A count of 2 reaches the null second name.
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(names, given, 2, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_INVALID_ARGUMENT);
  for (float v : values) EXPECT_EQ(v, 0.99f);
  // The default labels without any: class_1 ... class_7.
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(names, given, 1, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_ERROR);
  const char *default_names[] = {"CLASS_3"};
  // The default label class_3 is matched ignoring case and is class 3, index 2.
  EXPECT_EQ(zqEvents_ApplyThresholdEntries(default_names, given, 1, nullptr, values, nullptr, nullptr, 0, nullptr, 0),
            ZQ_EVENTS_OK);
  EXPECT_FLOAT_EQ(values[2], 0.5f);
}

// Through the C interface a read stream gives ZQ_EVENTS_OK, a broken one ZQ_EVENTS_ERROR with its
// reason, a missing folder ZQ_EVENTS_ERROR and an absent stream ZQ_EVENTS_ABSENT with an empty
// error; the outputs hold the stream's values or the defaults.
TEST_F(ModelStreams, CInterfaceReportsReadAbsentAndBroken) {
  write({{"labels", "[\"background\",\"alarm\",\"siren\",\"glass\",\"bang\",\"dog\",\"scream\",\"speech\"]"},
         {"model_info", "{\"sample_rate\": 48000, \"frame_ms\": 125}"},
         {"thresholds", "[0.5, 0.6]"}});
  zqEventsLabels labels;
  char error[512];
  EXPECT_EQ(zqEvents_ReadLabels(m_folder.c_str(), &labels, error, sizeof error), ZQ_EVENTS_OK);
  EXPECT_STREQ(labels.names[7], "speech");
  int32_t rate = 0, frame_ms = 0;
  EXPECT_EQ(zqEvents_ReadModelInfo(m_folder.c_str(), &rate, &frame_ms, error, sizeof error), ZQ_EVENTS_OK);
  EXPECT_EQ(rate, 48000);
  EXPECT_EQ(frame_ms, 125);
  float thresholds[7];
  EXPECT_EQ(zqEvents_ReadRecommendedThresholds(m_folder.c_str(), thresholds, error, sizeof error), ZQ_EVENTS_ERROR);
  EXPECT_NE(std::string(error).find("seven numbers"), std::string::npos) << error;
  // The broken thresholds leave the default 0.99 in the output.
  EXPECT_EQ(thresholds[0], 0.99f);

  const std::string missing = m_folder + "/nowhere";
  EXPECT_EQ(zqEvents_ReadLabels(missing.c_str(), &labels, error, sizeof error), ZQ_EVENTS_ERROR);
  EXPECT_STREQ(labels.names[1], "class_1");
  // A null error buffer with size 0 is accepted, and the sample rate falls back to 16000.
  EXPECT_EQ(zqEvents_ReadModelInfo(missing.c_str(), &rate, &frame_ms, nullptr, 0), ZQ_EVENTS_ERROR);
  EXPECT_EQ(rate, 16000);
  EXPECT_EQ(zqEvents_ReadLabels(missing.c_str(), nullptr, error, sizeof error), ZQ_EVENTS_INVALID_ARGUMENT);

  write({});
  EXPECT_EQ(zqEvents_ReadRecommendedThresholds(m_folder.c_str(), thresholds, error, sizeof error), ZQ_EVENTS_ABSENT);
  EXPECT_STREQ(error, "");
}

}  // namespace
}  // namespace zq_events
