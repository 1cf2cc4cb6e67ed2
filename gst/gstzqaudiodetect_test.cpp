// The zqaudiodetect element under GstHarness: known buffers in, bus messages
// compared with the engine driven directly through its C API on the same
// samples (per-frame mode), framing across odd buffer sizes, timestamps,
// discontinuities, EOS, caps and errors. Loads the built plugin file.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <zq_audio_analytics.h>

#include <boost/filesystem.hpp>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "zq_core/zq_container_writer.h"
#include "zq_events.h"

namespace {

constexpr GstClockTime kFrameNs = 40 * GST_MSECOND;

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only our plugin is needed; a registry of its own keeps the run apart
    // from the user's cache.
    g_setenv("GST_REGISTRY", ZQ_BUILD_DIR "/tests/zqaudiodetect-registry.bin", TRUE);
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
    gst_init(nullptr, nullptr);
    // Ours, and GStreamer's test source and fakesink for whole pipelines.
    for (const std::string &file : {std::string(ZQ_GST_PLUGIN_FILE),
                                   std::string(ZQ_GST_SYSTEM_PLUGIN_DIR) + "/libgstcoreelements.so",
                                   std::string(ZQ_GST_SYSTEM_PLUGIN_DIR) + "/libgstaudiotestsrc.so"}) {
      GError *error = nullptr;
      GstPlugin *plugin = gst_plugin_load_file(file.c_str(), &error);
      ASSERT_NE(plugin, nullptr) << file << ": " << (error ? error->message : "no error");
      gst_object_unref(plugin);
    }
  }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// One reported event as compared by the tests.
struct Report {
  GstClockTime timestamp = 0;
  GstClockTime duration = 0;
  std::string kind;
  int classIndex = 0;
  std::string label;
  double confidence = 0.0;
  int level = 0;
  double rmsDbfs = 0.0;
  int analyses = 0;
  std::string state;
  // Levels are compared where both sides computed them (per-frame reports).
  bool operator==(const Report &o) const {
    return timestamp == o.timestamp && duration == o.duration && kind == o.kind && classIndex == o.classIndex &&
           label == o.label && confidence == o.confidence && level == o.level && rmsDbfs == o.rmsDbfs;
  }
};

std::ostream &operator<<(std::ostream &os, const Report &r) {
  return os << "{" << r.timestamp << " +" << r.duration << " " << r.kind << " " << r.classIndex << " '" << r.label
            << "' " << r.confidence << " L" << r.level << " " << r.rmsDbfs << " dBFS}";
}

// Silence, loud noise bursts and a tone: starts countdowns, loud frames and
// analyses with any model.
std::vector<int16_t> testSignal(int rate, double seconds) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  std::vector<int16_t> s(static_cast<size_t>(rate * seconds), 0);
  auto fill = [&](double from, double to, auto make) {
    for (size_t i = static_cast<size_t>(from * rate); i < static_cast<size_t>(to * rate) && i < s.size(); ++i) {
      s[i] = make(i);
    }
  };
  fill(1.0, 1.5, [&](size_t) { return static_cast<int16_t>(noise(rng)); });
  fill(3.2, 4.4, [&](size_t i) { return static_cast<int16_t>(12000 * std::sin(2 * M_PI * 1000.0 * i / rate)); });
  fill(5.5, 5.62, [&](size_t) { return static_cast<int16_t>(noise(rng)); });
  return s;
}

std::vector<std::string> engineLabels() {
  zqEventsLabels labels;
  zqEvents_ReadLabels(nullptr, &labels, nullptr, 0);
  return std::vector<std::string>(std::begin(labels.names), std::end(labels.names));
}

// What the engine itself reports for these samples, frame by frame, with the
// thresholds the element starts from (the model's recommended ones, or all
// set to `threshold` when given).
std::vector<Report> engineReports(const std::vector<int16_t> &samples, int rate, GstClockTime first_ts,
                                  float threshold = -1.0f) {
  zqAudioInitParams init;
  std::memset(&init, 0, sizeof init);
  init.sampleRate = rate;
  init.channels = 1;
  init.frameLengthMs = 40;
  zqAudioEngine *engine = zqAudio_Init(&init);
  EXPECT_NE(engine, nullptr);
  if (engine == nullptr) return {};
  zqAudioParams params;
  zqAudio_GetParams(engine, &params);
  zqEvents_ReadRecommendedThresholds(nullptr, params.thresholds, nullptr, 0);
  if (threshold >= 0.0f) std::fill(std::begin(params.thresholds), std::end(params.thresholds), threshold);
  zqAudio_SetParams(engine, &params);
  const std::vector<std::string> labels = engineLabels();
  const size_t n = static_cast<size_t>(rate / 1000 * 40);
  std::vector<int16_t> frame(n);
  const zqAudioFrame channels[1] = {frame.data()};
  std::vector<Report> out;
  for (size_t start = 0, i = 0; start < samples.size(); start += n, ++i) {
    std::fill(frame.begin(), frame.end(), int16_t{0});
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start),
              samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), start + n)), frame.begin());
    zqAudioResult r;
    EXPECT_EQ(zqAudio_Process(engine, static_cast<int32_t>(i), channels, &r), ZQ_AUDIO_SUCCESS);
    if (!r.isEvent) continue;
    Report rep;
    rep.timestamp = first_ts + i * n * GST_SECOND / static_cast<GstClockTime>(rate);
    rep.duration = kFrameNs;
    rep.kind = r.eventType == ZQ_AUDIO_EVENT_CLASSIFIED ? "classified" : "loud";
    rep.classIndex = r.classIndex;
    rep.label = r.eventType == ZQ_AUDIO_EVENT_CLASSIFIED ? labels[static_cast<size_t>(r.classIndex)] : "";
    rep.confidence = r.confidence;
    rep.level = r.level;
    rep.rmsDbfs = zqEvents_RmsToDbfs(zqEvents_FrameRms(frame.data(), static_cast<int32_t>(n)));
    out.push_back(rep);
  }
  zqAudio_Release(engine);
  return out;
}

using Props = std::vector<std::pair<const char *, const char *>>;

// The element in a harness with its own bus.
class Harness {
 public:
  explicit Harness(const Props &properties) {
    m_element = gst_element_factory_make("zqaudiodetect", nullptr);
    EXPECT_NE(m_element, nullptr);
    for (const auto &p : properties) gst_util_set_object_arg(G_OBJECT(m_element), p.first, p.second);
    m_bus = gst_bus_new();
    gst_element_set_bus(m_element, m_bus);
    m_h = gst_harness_new_with_element(m_element, "sink", "src");
    gst_object_unref(m_element);
  }
  ~Harness() {
    gst_harness_teardown(m_h);
    gst_object_unref(m_bus);
  }
  GstHarness *h() { return m_h; }
  GstElement *element() { return m_element; }

  void setRate(int rate) {
    m_rate = rate;
    gst_harness_set_src_caps_str(
        m_h, ("audio/x-raw, format=S16LE, layout=interleaved, channels=1, rate=" + std::to_string(rate)).c_str());
  }

  // Pushes samples[from, to) as one buffer stamped pts (none when NONE).
  GstFlowReturn push(const std::vector<int16_t> &samples, size_t from, size_t to, GstClockTime pts,
                     bool discont = false) {
    GstBuffer *b = gst_buffer_new_memdup(samples.data() + from, (to - from) * sizeof(int16_t));
    GST_BUFFER_PTS(b) = pts;
    GST_BUFFER_DURATION(b) =
        GST_CLOCK_TIME_IS_VALID(pts) ? gst_util_uint64_scale_int(to - from, GST_SECOND, m_rate) : GST_CLOCK_TIME_NONE;
    if (discont) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
    GstFlowReturn ret = gst_harness_push(m_h, b);
    drainOutput();
    return ret;
  }

  // Pushes the samples in chunks of the sizes given (cycled), stamped from first_ts.
  void pushChunked(const std::vector<int16_t> &samples, const std::vector<size_t> &sizes, GstClockTime first_ts) {
    size_t at = 0;
    for (size_t k = 0; at < samples.size(); ++k) {
      size_t to = std::min(samples.size(), at + sizes[k % sizes.size()]);
      ASSERT_EQ(push(samples, at, to, first_ts + gst_util_uint64_scale_int(at, GST_SECOND, m_rate)), GST_FLOW_OK);
      at = to;
    }
  }

  // Drops the buffers that left the element.
  void drainOutput() {
    while (GstBuffer *b = gst_harness_try_pull(m_h)) gst_buffer_unref(b);
  }

  // The zqaudiodetect messages posted since the last call.
  std::vector<Report> reports() {
    drainBus();
    return std::exchange(m_reports, {});
  }

  // The text of the first error (warning) posted since the last call, "" when none.
  std::string errorText() {
    drainBus();
    return std::exchange(m_error, "");
  }
  std::string warningText() {
    drainBus();
    return std::exchange(m_warning, "");
  }

 private:
  // Sorts what the bus holds into reports, the first error and the first warning.
  void drainBus() {
    while (GstMessage *m = gst_bus_pop(m_bus)) {
      const GstStructure *s = gst_message_get_structure(m);
      GError *error = nullptr;
      if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "zqaudiodetect")) {
        Report r;
        guint64 v = 0;
        gst_structure_get_uint64(s, "timestamp", &v);
        r.timestamp = v;
        gst_structure_get_uint64(s, "duration", &v);
        r.duration = v;
        r.kind = gst_structure_get_string(s, "kind");
        gst_structure_get_int(s, "class-index", &r.classIndex);
        r.label = gst_structure_get_string(s, "label");
        gst_structure_get_double(s, "confidence", &r.confidence);
        gst_structure_get_int(s, "level", &r.level);
        gst_structure_get_double(s, "rms-dbfs", &r.rmsDbfs);
        gst_structure_get_int(s, "analyses", &r.analyses);
        const gchar *state = gst_structure_get_string(s, "state");
        r.state = state ? state : "";
        m_reports.push_back(r);
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(m, &error, nullptr);
        if (m_error.empty()) m_error = error->message;
      } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning(m, &error, nullptr);
        if (m_warning.empty()) m_warning = error->message;
      }
      g_clear_error(&error);
      gst_message_unref(m);
    }
  }

  std::vector<Report> m_reports;
  std::string m_error;
  std::string m_warning;
  GstElement *m_element = nullptr;
  GstBus *m_bus = nullptr;
  GstHarness *m_h = nullptr;
  int m_rate = 16000;
};

TEST(ZqAudioDetectElement, IsAnAudioAnalyserFilter) {
  GstElementFactory *factory = gst_element_factory_find("zqaudiodetect");
  ASSERT_NE(factory, nullptr);
  EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Filter/Analyzer/Audio");
  gst_object_unref(factory);
}

// Frames are cut from buffers of any size; every frame report matches the
// engine's own for the same samples, at the time of its first sample.
TEST(ZqAudioDetectElement, FrameReportsMatchTheEngineWhateverTheBufferSizes) {
  const std::vector<int16_t> signal = testSignal(16000, 7.0);
  const GstClockTime first_ts = 3 * GST_SECOND;
  const std::vector<Report> expected = engineReports(signal, 16000, first_ts);
  ASSERT_FALSE(expected.empty());
  const std::vector<std::vector<size_t>> chunkings = {{640}, {16000}, {1, 7, 639, 641}, {4999}, {3}, {641, 2, 1279}};
  for (const auto &sizes : chunkings) {
    SCOPED_TRACE("first buffer size " + std::to_string(sizes[0]));
    Harness h(Props{{"incidents", "false"}});
    h.setRate(16000);
    h.pushChunked(signal, sizes, first_ts);
    ASSERT_EQ(h.reports(), expected);
  }
}

// Buffers leave the element as they came.
TEST(ZqAudioDetectElement, PassesBuffersThroughUnchanged) {
  const std::vector<int16_t> signal = testSignal(16000, 2.0);
  Harness h(Props{});
  h.setRate(16000);
  GstBuffer *in = gst_buffer_new_memdup(signal.data(), signal.size() * sizeof(int16_t));
  GST_BUFFER_PTS(in) = 0;
  ASSERT_EQ(gst_harness_push(h.h(), gst_buffer_ref(in)), GST_FLOW_OK);
  GstBuffer *out = gst_harness_pull(h.h());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, in);  // the same buffer, in place
  EXPECT_EQ(gst_buffer_memcmp(out, 0, signal.data(), signal.size() * sizeof(int16_t)), 0);
  gst_buffer_unref(out);
  gst_buffer_unref(in);
}

// Buffers without timestamps are timed by counting samples; running and
// stream time follow the segment.
TEST(ZqAudioDetectElement, UntimedBuffersAreCountedAndSegmentTimesFollow) {
  const std::vector<int16_t> signal = testSignal(16000, 7.0);
  Harness h(Props{{"incidents", "false"}});
  h.setRate(16000);
  h.pushChunked(signal, {1000}, 0);  // counted from 0 as if untimed
  const std::vector<Report> timed = h.reports();
  Harness u(Props{{"incidents", "false"}});
  u.setRate(16000);
  for (size_t at = 0; at < signal.size(); at += 1000) {
    ASSERT_EQ(u.push(signal, at, std::min(signal.size(), at + 1000), GST_CLOCK_TIME_NONE), GST_FLOW_OK);
  }
  EXPECT_EQ(u.reports(), timed);
}

// A discontinuity drops the partial frame held and restarts framing at the
// new buffer; the engine keeps its state.
TEST(ZqAudioDetectElement, DiscontinuityRestartsFraming) {
  const std::vector<int16_t> signal = testSignal(16000, 7.0);
  Harness h(Props{{"incidents", "false"}});
  h.setRate(16000);
  const std::vector<int16_t> stray(300, 9000);
  ASSERT_EQ(h.push(stray, 0, stray.size(), 0), GST_FLOW_OK);
  const GstClockTime resumed = 10 * GST_SECOND;
  ASSERT_EQ(h.push(signal, 0, 700, resumed, true), GST_FLOW_OK);
  h.pushChunked(std::vector<int16_t>(signal.begin() + 700, signal.end()), {777},
                resumed + gst_util_uint64_scale_int(700, GST_SECOND, 16000));
  EXPECT_EQ(h.reports(), engineReports(signal, 16000, resumed));
}

// The last partial frame is completed with silence at EOS, and an incident
// still open then is posted before EOS leaves the element.
TEST(ZqAudioDetectElement, EndOfStreamPostsWhatIsPendingBeforeEos) {
  const std::vector<int16_t> signal = testSignal(16000, 1.3);  // ends inside the first burst
  for (const char *incidents : {"false", "true"}) {
    SCOPED_TRACE(std::string("incidents=") + incidents);
    Harness h(Props{{"incidents", incidents}});
    h.setRate(16000);
    h.pushChunked(signal, {1001}, 0);
    const size_t before = h.reports().size();
    // Record whether a message is already on the bus when EOS reaches the harness.
    struct Seen {
      GstBus *bus;
      bool messageBeforeEos = false;
    };
    GstBus *bus = gst_element_get_bus(h.element());
    Seen seen{bus};
    GstPad *src = gst_element_get_static_pad(h.element(), "src");
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        [](GstPad *, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
          auto *s = static_cast<Seen *>(data);
          if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
            s->messageBeforeEos = gst_bus_have_pending(s->bus);
          }
          return GST_PAD_PROBE_OK;
        },
        &seen, nullptr);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
    EXPECT_TRUE(seen.messageBeforeEos);
    std::vector<Report> after = h.reports();
    ASSERT_FALSE(after.empty());
    if (std::string(incidents) == "false") {
      // The frame holding the last 0.02 s (0.3 s of the burst cut at 1.3 s) is reported loud.
      bool partial_frame_loud = false;
      for (const Report &r : after) partial_frame_loud |= r.timestamp == 1280 * GST_MSECOND && r.kind == "loud";
      EXPECT_TRUE(partial_frame_loud);
    } else {
      EXPECT_EQ(before, 0u);
      EXPECT_EQ(after.size(), 1u);
      EXPECT_LE(after[0].timestamp, GST_SECOND);
      // Quiet frames completed the countdown the end cut short: its analysis counts.
      EXPECT_EQ(after[0].analyses, 1);
    }
    gst_object_unref(src);
    gst_object_unref(bus);
  }
}

// With incidents on, a burst gives one message covering it.
TEST(ZqAudioDetectElement, OneSoundGivesOneIncident) {
  std::vector<int16_t> signal(16000 * 6, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t i = 16000; i < 16000 + 8000; ++i) signal[i] = static_cast<int16_t>(noise(rng));
  Harness h(Props{});
  h.setRate(16000);
  h.pushChunked(signal, {1234}, 0);
  ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
  std::vector<Report> got = h.reports();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].timestamp, GST_SECOND);
  EXPECT_GE(got[0].timestamp + got[0].duration, 1500 * GST_MSECOND);
  EXPECT_LE(got[0].timestamp + got[0].duration, 2 * GST_SECOND + kFrameNs);
  EXPECT_GT(got[0].rmsDbfs, -10.0);
}

// merge-gap decides whether two sounds 1.3 s apart are one incident or two.
TEST(ZqAudioDetectElement, MergeGapJoinsOrSplitsNearbySounds) {
  std::vector<int16_t> signal(16000 * 8, 0);
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t start : {16000u, 41600u}) {
    for (size_t i = start; i < start + 4800; ++i) signal[i] = static_cast<int16_t>(noise(rng));
  }
  const struct {
    const char *gap;
    size_t incidents;
  } cases[] = {{"0", 2}, {"3", 1}};
  for (const auto &c : cases) {
    Harness h(Props{{"merge-gap", c.gap}});
    h.setRate(16000);
    h.pushChunked(signal, {1600}, 0);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
    EXPECT_EQ(h.reports().size(), c.incidents) << "merge-gap " << c.gap;
  }
}

// open-events: a long sound is announced while it goes on, and reported
// again, complete, once it is over.
TEST(ZqAudioDetectElement, OpenEventsAnnounceALongSoundWhileItLasts) {
  std::vector<int16_t> signal(16000 * 10, 0);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t i = 16000; i < 16000 * 6; ++i) signal[i] = static_cast<int16_t>(noise(rng));
  for (const char *open : {"false", "true"}) {
    Harness h(Props{{"open-events", open}});
    h.setRate(16000);
    const size_t during = 16000 * 4;  // 3 s into the 5 s sound
    h.pushChunked(std::vector<int16_t>(signal.begin(), signal.begin() + during), {1600}, 0);
    const std::vector<Report> early = h.reports();
    h.pushChunked(std::vector<int16_t>(signal.begin() + during, signal.end()), {1600}, 4 * GST_SECOND);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
    const std::vector<Report> late = h.reports();
    ASSERT_EQ(late.size(), 1u) << open;
    EXPECT_EQ(late[0].state, "ended");
    EXPECT_EQ(late[0].timestamp, GST_SECOND);
    EXPECT_GE(late[0].timestamp + late[0].duration, 6 * GST_SECOND);
    if (std::string(open) == "true") {
      ASSERT_EQ(early.size(), 1u);
      EXPECT_EQ(early[0].state, "opened");
      EXPECT_EQ(early[0].timestamp, GST_SECOND);
    } else {
      EXPECT_TRUE(early.empty());
    }
  }
}

// A flush (a seek) or a new stream drops what came before it, the engine's
// countdown included: no analysis after it may cover audio from before it.
// With thresholds of 0 every analysis reports a class, so one that covered
// the earlier burst would show in the digital silence that follows.
TEST(ZqAudioDetectElement, FlushOrNewStreamLeavesNoCountdownBehind) {
  std::vector<int16_t> burst(16000 * 13 / 10, 0);  // ends 0.3 s into a burst: inside a countdown
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t i = 16000; i < burst.size(); ++i) burst[i] = static_cast<int16_t>(noise(rng));
  const std::vector<int16_t> silence(16000 * 2, 0);
  for (const char *how : {"flush", "stream-start"}) {
    SCOPED_TRACE(how);
    Harness h(Props{{"incidents", "false"}, {"thresholds", "0"}});
    h.setRate(16000);
    h.pushChunked(burst, {1000}, 0);
    std::vector<Report> earlier = h.reports();
    ASSERT_FALSE(earlier.empty());  // the burst's loud frames
    if (std::string(how) == "flush") {
      ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_flush_start()));
      ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_flush_stop(TRUE)));
    } else {
      ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_stream_start("second")));
    }
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_segment(&segment)));
    h.pushChunked(silence, {1000}, 0);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
    for (const Report &r : h.reports()) EXPECT_NE(r.kind, "classified") << r;
  }
}

// post-messages and loud-events filter what reaches the bus.
TEST(ZqAudioDetectElement, MessageSwitches) {
  const std::vector<int16_t> signal = testSignal(16000, 7.0);
  const std::vector<Report> all = engineReports(signal, 16000, 0);
  size_t classified = 0;
  for (const Report &r : all) classified += r.kind == "classified";
  struct Case {
    const char *postMessages;
    const char *loudEvents;
    size_t expected;
  };
  for (const Case &c : {Case{"false", "true", 0}, Case{"true", "false", classified}, Case{"true", "true", all.size()}}) {
    Harness h(Props{{"incidents", "false"}, {"post-messages", c.postMessages}, {"loud-events", c.loudEvents}});
    h.setRate(16000);
    h.pushChunked(signal, {640}, 0);
    EXPECT_EQ(h.reports().size(), c.expected) << c.postMessages << " " << c.loudEvents;
  }
}

// Thresholds set on the element reach the engine: with 0 every analysis
// passes class 1 (the lowest index above its threshold), with its label.
TEST(ZqAudioDetectElement, ThresholdsReachTheEngine) {
  const std::vector<int16_t> signal = testSignal(16000, 7.0);
  const std::vector<Report> expected = engineReports(signal, 16000, 0, 0.0f);
  for (const char *text : {"0", "0,0,0,0,0,0,0"}) {
    Harness h(Props{{"incidents", "false"}, {"thresholds", text}});
    h.setRate(16000);
    h.pushChunked(signal, {640}, 0);
    std::vector<Report> got = h.reports();
    EXPECT_EQ(got, expected) << text;
    bool any_class = false;
    for (const Report &r : got) any_class |= r.classIndex == 1 && r.label == engineLabels()[1];
    EXPECT_TRUE(any_class) << text;
  }
}

// A whole pipeline run to its end: the first error's text ("" when it ended
// with EOS), and whether setting it to PLAYING failed at once. Every wait is
// bounded.
struct PipelineRun {
  bool startFailed = false;
  bool errorAtOnce = false;  // the error was on the bus when the state change returned
  std::string error;
  std::vector<std::string> settings;  // the zqaudiodetect-settings messages, as text
  std::vector<std::string> warnings;
  bool ended = false;
};

PipelineRun runPipeline(const std::string &description) {
  PipelineRun run;
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    // A link failure is exactly what the element must turn into its own error.
    ADD_FAILURE() << description << ": " << (error ? error->message : "no pipeline");
    g_clear_error(&error);
    if (pipeline) gst_object_unref(pipeline);
    return run;
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  bool done = false;
  auto take = [&run, &done](GstMessage *m) {
    GError *e = nullptr;
    const GstStructure *st = gst_message_get_structure(m);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      gst_message_parse_error(m, &e, nullptr);
      if (run.error.empty()) run.error = e->message;
      g_clear_error(&e);
      done = true;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      run.ended = true;
      done = true;
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING) {
      gst_message_parse_warning(m, &e, nullptr);
      run.warnings.emplace_back(e->message);
      g_clear_error(&e);
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(st, "zqaudiodetect-settings")) {
      gchar *text = gst_structure_to_string(st);
      run.settings.emplace_back(text);
      g_free(text);
    }
    gst_message_unref(m);
  };
  run.startFailed = gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE;
  // What the bus holds as the state change returns.
  while (GstMessage *m = gst_bus_pop(bus)) take(m);
  run.errorAtOnce = !run.error.empty();
  if (!run.startFailed) {
    // Until PLAYING is reached (the settings are posted then) or it fails.
    gst_element_get_state(pipeline, nullptr, nullptr, 10 * GST_SECOND);
  }
  // Then the rest, waiting (bounded) for the end when it has not come yet.
  for (int i = 0; i < 200;) {
    GstMessage *m = done ? gst_bus_pop(bus) : gst_bus_timed_pop(bus, 100 * GST_MSECOND);
    if (m != nullptr) {
      take(m);
    } else if (done) {
      break;
    } else {
      ++i;
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return run;
}

// Audio at `rate` from GStreamer's test source into the element with `properties`.
std::string testPipeline(int rate, const std::string &properties) {
  return "audiotestsrc num-buffers=30 samplesperbuffer=1600 wave=white-noise ! audio/x-raw,format=S16LE,"
         "layout=interleaved,channels=1,rate=" + std::to_string(rate) + " ! zqaudiodetect " + properties +
         " ! fakesink sync=false";
}

// The element links with any mono S16LE source; what it cannot analyse (a
// rate the frame length does not allow, a frame length no rate allows, a
// missing model, refused thresholds) stops the pipeline with an error that
// says what to change, not with a bare "could not link".
TEST(ZqAudioDetectElement, ConfigurationsItCannotAnalyseEndInAnErrorThatSaysWhatToChange) {
  boost::filesystem::path empty = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("zqaudiodetect-%%%%%%");
  boost::filesystem::create_directories(empty);
  struct Case {
    int rate;                // of the audio
    std::string properties;  // of the element
    std::vector<const char *> hints;  // in the error; none: the audio is analysed to the end
  };
  const Case cases[] = {
      {16000, "", {}},
      {32000, "", {}},
      {48000, "", {}},
      {16000, "frame-ms=500", {}},
      {32000, "frame-ms=125", {}},
      {32000, "rate=32000", {}},
      {44100, "", {"44100 Hz", "audioresample", "16000 Hz with frame-ms 40"}},
      {8000, "", {"8000 Hz", "audioresample"}},
      {32000, "frame-ms=500", {"32000 Hz with frame-ms=500", "audioresample"}},
      {16000, "frame-ms=125", {"16000 Hz with frame-ms=125", "32000 Hz with frame-ms 40, 50, 100, 125, 200"}},
      {16000, "frame-ms=41", {"frame-ms=41", "16000 Hz with frame-ms 40"}},
      {16000, "rate=44100", {"rate=44100", "supported configurations"}},
      {32000, "frame-ms=500 rate=32000", {"frame-ms=500", "rate=32000"}},
      {16000, "model-folder=" + empty.string(), {"model-folder", "zq-container verify"}},
      {16000, "thresholds=no_such_class=0.5", {"no_such_class", "siren"}},
      {16000, "thresholds=1.5", {"thresholds='1.5'"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + c.properties);
    const PipelineRun run = runPipeline(testPipeline(c.rate, c.properties));
    if (c.hints.empty()) {
      EXPECT_EQ(run.error, "");
      EXPECT_TRUE(run.ended);
      continue;
    }
    for (const char *hint : c.hints) EXPECT_NE(run.error.find(hint), std::string::npos) << run.error;
  }
  boost::filesystem::remove_all(empty);
}

// A missing model fails the change to PLAYING itself, with its error already
// on the bus: no run can be left waiting for a preroll that never comes.
TEST(ZqAudioDetectElement, AMissingModelFailsTheStateChangeWithItsErrorEveryTime) {
  boost::filesystem::path empty = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("zqaudiodetect-%%%%%%");
  boost::filesystem::create_directories(empty);
  for (int i = 0; i < 25; ++i) {
    const PipelineRun run = runPipeline(testPipeline(16000, "model-folder=" + empty.string()));
    EXPECT_TRUE(run.startFailed) << "run " << i;
    EXPECT_TRUE(run.errorAtOnce) << "run " << i;
    EXPECT_NE(run.error.find("model-folder"), std::string::npos) << "run " << i << ": " << run.error;
  }
  boost::filesystem::remove_all(empty);
}

// Other formats than mono S16LE are refused when they are offered.
TEST(ZqAudioDetectElement, RefusesFormatsOtherThanMonoS16LE) {
  for (const char *other : {"format=S16LE, layout=interleaved, channels=2, rate=16000",
                            "format=F32LE, layout=interleaved, channels=1, rate=16000",
                            "format=S16BE, layout=interleaved, channels=1, rate=16000"}) {
    Harness h(Props{});
    GstPad *sink = gst_element_get_static_pad(h.element(), "sink");
    GstCaps *caps = gst_caps_from_string((std::string("audio/x-raw, ") + other).c_str());
    EXPECT_FALSE(gst_pad_query_accept_caps(sink, caps)) << other;
    gst_caps_unref(caps);
    gst_object_unref(sink);
  }
}

// Upstream is offered the model's training rate first (audioresample picks
// the first), or the frame length's first rate when the model's is not
// allowed; a rate other than the model's works with a warning.
TEST(ZqAudioDetectElement, PrefersTheModelsRateAndWarnsAboutOthers) {
  const struct {
    const char *frameMs;
    int firstRate;
  } cases[] = {{"40", 16000}, {"50", 16000}, {"125", 32000}};
  for (const auto &c : cases) {
    Harness h(Props{{"frame-ms", c.frameMs}});
    GstPad *sink = gst_element_get_static_pad(h.element(), "sink");
    GstCaps *caps = gst_pad_query_caps(sink, nullptr);
    int rate = 0;
    ASSERT_FALSE(gst_caps_is_empty(caps));
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &rate);
    EXPECT_EQ(rate, c.firstRate) << c.frameMs;
    gst_caps_unref(caps);
    gst_object_unref(sink);
  }
  Harness h(Props{{"incidents", "false"}});
  h.setRate(48000);
  const std::vector<int16_t> signal = testSignal(48000, 3.0);
  h.pushChunked(signal, {4800}, 0);
  EXPECT_NE(h.warningText().find("trained for 16000 Hz"), std::string::npos);
  EXPECT_EQ(h.reports(), engineReports(signal, 48000, 0));
}

// A new rate gives a new engine: reports after the change are those of a
// fresh engine at that rate.
TEST(ZqAudioDetectElement, CapsChangeStartsAFreshEngine) {
  const std::vector<int16_t> first = testSignal(16000, 1.2);  // stops inside a countdown
  const std::vector<int16_t> second = testSignal(32000, 7.0);
  Harness h(Props{{"incidents", "false"}});
  h.setRate(16000);
  h.pushChunked(first, {640}, 0);
  h.reports();
  h.setRate(32000);
  const GstClockTime resumed = 20 * GST_SECOND;
  h.pushChunked(second, {1000}, resumed);
  EXPECT_EQ(h.reports(), engineReports(second, 32000, resumed));
}

// Incidents take their times from the buffers' timestamps, and a gap in them
// (a jump without DISCONT, a DISCONT, a GAP event, a step back) ends the run
// of audio before it: sounds on both sides stay apart, each at its own time.
TEST(ZqAudioDetectElement, TimestampGapsEndTheRunAndIncidentsFollowBufferTimes) {
  // Half a second of noise, then silence: one short sound per piece.
  std::vector<int16_t> piece(16000, 0);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t i = 0; i < 8000; ++i) piece[i] = static_cast<int16_t>(noise(rng));
  enum class Join { kJump, kDiscont, kGapEvent, kJitter };
  struct Case {
    const char *name;
    Join join;
    GstClockTime second;  // PTS of the second piece
    size_t incidents;
  };
  const Case cases[] = {
      {"jump of 99 s, no flag", Join::kJump, 103 * GST_SECOND, 2},
      {"jump of 99 s with DISCONT", Join::kDiscont, 103 * GST_SECOND, 2},
      {"GAP event over 99 s", Join::kGapEvent, 103 * GST_SECOND, 2},
      {"step back to 1 s", Join::kJump, 1 * GST_SECOND, 2},
      {"contiguous, 3 ms of jitter", Join::kJitter, 4 * GST_SECOND + 3 * GST_MSECOND, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(Props{});
    h.setRate(16000);
    h.pushChunked(piece, {1600}, 3 * GST_SECOND);
    if (c.join == Join::kGapEvent) {
      ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_gap(4 * GST_SECOND, c.second - 4 * GST_SECOND)));
    }
    // The first buffer after the gap; the piece's other buffers follow it.
    ASSERT_EQ(h.push(piece, 0, 1600, c.second, c.join == Join::kDiscont), GST_FLOW_OK);
    const std::vector<Report> at_gap = h.reports();
    h.pushChunked(std::vector<int16_t>(piece.begin() + 1600, piece.end()), {1600}, c.second + 100 * GST_MSECOND);
    ASSERT_TRUE(gst_harness_push_event(h.h(), gst_event_new_eos()));
    std::vector<Report> got = at_gap;
    for (const Report &r : h.reports()) got.push_back(r);
    ASSERT_EQ(got.size(), c.incidents);
    EXPECT_EQ(got[0].timestamp, 3 * GST_SECOND);
    if (c.incidents == 2) {
      // The run before the gap ended when the gap showed, not at EOS.
      EXPECT_EQ(at_gap.size(), 1u);
      EXPECT_EQ(got[1].timestamp, c.second);
      for (const Report &r : got) EXPECT_LE(r.duration, GST_SECOND) << r;
    }
  }
}

// The thresholds in use and where they come from go on the bus once, as a
// zqaudiodetect-settings message, when PLAYING starts: by the labels and
// with the recommended thresholds of the model the element loads, the
// default one (the street model) or the one model-folder names (the home
// model, whose class 2 is baby_cry).
TEST(ZqAudioDetectElement, PostsTheAppliedThresholdsOnceWhenPlayingStarts) {
  const std::string home = ZQ_BUILD_DIR "/share/home";
  struct Case {
    const char *folder;  // nullptr: the default model
    std::string properties;
    const char *origin;
    std::vector<std::pair<int, float>> set;  // classes the property sets; the others keep the model's
    const char *label2;  // the model's class 2
  };
  const Case cases[] = {
      {nullptr, "", "model", {}, "siren"},
      {nullptr, "thresholds=siren=0.5", "property", {{2, 0.5f}}, "siren"},
      {nullptr, "thresholds=0.7", "property",
       {{1, 0.7f}, {2, 0.7f}, {3, 0.7f}, {4, 0.7f}, {5, 0.7f}, {6, 0.7f}, {7, 0.7f}}, "siren"},
      {home.c_str(), "model-folder=" + home, "model", {}, "baby_cry"},
      {home.c_str(), "model-folder=" + home + " thresholds=baby_cry=0.5", "property", {{2, 0.5f}}, "baby_cry"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.properties);
    float recommended[ZQ_AUDIO_CLASS_COUNT];
    ASSERT_EQ(zqEvents_ReadRecommendedThresholds(c.folder, recommended, nullptr, 0), ZQ_EVENTS_OK);
    zqEventsLabels model_labels;
    ASSERT_EQ(zqEvents_ReadLabels(c.folder, &model_labels, nullptr, 0), ZQ_EVENTS_OK);
    const std::vector<std::string> labels(std::begin(model_labels.names), std::end(model_labels.names));
    ASSERT_EQ(labels[2], c.label2);
    const PipelineRun run = runPipeline(testPipeline(16000, c.properties));
    ASSERT_EQ(run.error, "");
    ASSERT_EQ(run.settings.size(), 1u);
    GstStructure *st = gst_structure_from_string(run.settings[0].c_str(), nullptr);
    ASSERT_NE(st, nullptr) << run.settings[0];
    EXPECT_STREQ(gst_structure_get_string(st, "thresholds-origin"), c.origin);
    std::vector<float> expected(recommended, recommended + ZQ_AUDIO_CLASS_COUNT);
    for (const auto &s : c.set) expected[static_cast<size_t>(s.first - 1)] = s.second;
    std::string text = gst_structure_get_string(st, "thresholds");
    for (int k = 1; k <= ZQ_AUDIO_CLASS_COUNT; ++k) {
      const std::string key = labels[static_cast<size_t>(k)] + "=";
      const size_t at = text.find(key);
      ASSERT_NE(at, std::string::npos) << text;
      EXPECT_NEAR(g_ascii_strtod(text.c_str() + at + key.size(), nullptr), expected[static_cast<size_t>(k - 1)],
                  1e-4)
          << text;
    }
    int rate = 0;
    EXPECT_TRUE(gst_structure_get_int(st, "rate", &rate));
    EXPECT_EQ(rate, 16000);
    gst_structure_free(st);
  }
}

// A broken optional stream of the container refuses the model, as every
// host of the events library does (an absent one gives the defaults): the
// pipeline stops with an error naming the stream, when the element starts.
TEST(ZqAudioDetectElement, ABrokenOptionalStreamRefusesTheModelAnAbsentOneGivesDefaults) {
  const boost::filesystem::path work = boost::filesystem::temp_directory_path() /
                                       boost::filesystem::unique_path("zqaudiodetect-streams-%%%%%%");
  boost::filesystem::create_directories(work);
  // The bundled model's streams, taken out with zq-container.
  std::vector<zq::ContainerEntry> streams;
  for (const char *key : {"tflite", "tflite_spec", "labels", "model_info", "thresholds"}) {
    const std::string file = (work / key).string();
    const std::string command = std::string(ZQ_CONTAINER_TOOL) + " extract " + ZQ_BUILD_DIR "/share/zq_audio.bin " +
                                key + " -o " + file + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    streams.push_back({key, bytes.str()});
  }
  struct Case {
    const char *key;
    const char *data;      // nullptr: the stream is left out
    const char *error;     // in the error; nullptr: the run ends normally
    const char *origin;    // of the thresholds when it runs
  };
  const Case cases[] = {
      {"thresholds", "[2, 0.5]", "thresholds stream", nullptr},
      {"labels", "[\"background\", 7]", "labels stream", nullptr},
      {"model_info", "{\"sample_rate\": \"fast\"}", "model_info stream", nullptr},
      {"thresholds", nullptr, nullptr, "default"},
      {"labels", nullptr, nullptr, "model"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.key) + (c.data ? " broken" : " absent"));
    std::vector<zq::ContainerEntry> entries;
    for (const zq::ContainerEntry &entry : streams) {
      if (entry.key != c.key) {
        entries.push_back(entry);
      } else if (c.data != nullptr) {
        entries.push_back({entry.key, c.data});
      }
    }
    const boost::filesystem::path folder = work / (std::string(c.key) + (c.data ? "-broken" : "-absent"));
    zq::writeContainer((folder / "zq_audio.bin").string(), entries);
    const PipelineRun run = runPipeline(testPipeline(16000, "model-folder=" + folder.string()));
    if (c.error != nullptr) {
      EXPECT_TRUE(run.startFailed);
      EXPECT_NE(run.error.find(c.error), std::string::npos) << run.error;
      EXPECT_NE(run.error.find("zq-container verify"), std::string::npos) << run.error;
      continue;
    }
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.ended);
    ASSERT_EQ(run.settings.size(), 1u);
    EXPECT_NE(run.settings[0].find(std::string("thresholds-origin=(string)") + c.origin), std::string::npos)
        << run.settings[0];
  }
  boost::filesystem::remove_all(work);
}

// A locale that writes decimals with a comma changes nothing: "0.5" is read
// as one half, and the applied thresholds are posted with a '.'.
TEST(ZqAudioDetectElement, DecimalPointsAreReadTheSameUnderAnyLocale) {
  // de_DE is compiled into a folder of the test's own (LOCPATH), so that the
  // test needs no locale installed system-wide.
  const boost::filesystem::path dir = boost::filesystem::temp_directory_path() /
                                      boost::filesystem::unique_path("zqaudiodetect-locale-%%%%%%");
  boost::filesystem::create_directories(dir);
  const std::string command = "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    boost::filesystem::remove_all(dir);
    GTEST_SKIP() << "no de_DE locale could be compiled (localedef and Debian's locales package are needed)";
  }
  g_setenv("LOCPATH", dir.string().c_str(), TRUE);
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr);
  ASSERT_EQ(std::strtod("0,5", nullptr), 0.5);  // the locale is in force
  const PipelineRun run = runPipeline(testPipeline(16000, "thresholds=0.5 merge-gap=0.5"));
  std::setlocale(LC_NUMERIC, previous.c_str());
  g_unsetenv("LOCPATH");
  boost::filesystem::remove_all(dir);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.settings.size(), 1u);
  GstStructure *st = gst_structure_from_string(run.settings[0].c_str(), nullptr);
  ASSERT_NE(st, nullptr) << run.settings[0];
  EXPECT_EQ(std::string(gst_structure_get_string(st, "thresholds")).find("alarm=0.5,siren=0.5,"), 0u)
      << run.settings[0];
  double merge_gap = 0.0;
  EXPECT_TRUE(gst_structure_get_double(st, "merge-gap", &merge_gap));
  EXPECT_EQ(merge_gap, 0.5);
  gst_structure_free(st);
}

}  // namespace
