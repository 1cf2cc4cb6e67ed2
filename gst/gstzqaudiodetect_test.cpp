// The zqaudiodetect element under GstHarness: known buffers in, bus messages
// compared with the engine driven directly through its C API on the same
// samples (per-frame mode), framing across odd buffer sizes, timestamps,
// discontinuities, EOS, caps and errors. Loads the built plugin file.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <zq_audio_analytics.h>

#include <boost/filesystem.hpp>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
    GError *error = nullptr;
    GstPlugin *plugin = gst_plugin_load_file(ZQ_GST_PLUGIN_FILE, &error);
    ASSERT_NE(plugin, nullptr) << (error ? error->message : "no error");
    gst_object_unref(plugin);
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

// Only mono S16LE at the rates the frame length allows is accepted.
TEST(ZqAudioDetectElement, RefusesCapsItCannotAnalyse) {
  struct Case {
    const char *frameMs;
    const char *rate;  // the property; "0" takes any rate the frame length allows
    const char *caps;
    bool accepted;
  };
  const Case cases[] = {
      {"40", "0", "rate=16000", true},      {"40", "0", "rate=32000", true},
      {"40", "0", "rate=48000", true},      {"40", "0", "rate=44100", false},
      {"40", "0", "rate=8000", false},      {"500", "0", "rate=16000", true},
      {"500", "0", "rate=32000", false},    {"125", "0", "rate=16000", false},
      {"125", "0", "rate=32000", true},     {"40", "32000", "rate=32000", true},
      {"40", "32000", "rate=16000", false}, {"500", "32000", "rate=32000", false},
  };
  for (const Case &c : cases) {
    // A bare element: a harness cannot link one that accepts no caps at all.
    GstElement *e = gst_element_factory_make("zqaudiodetect", nullptr);
    gst_util_set_object_arg(G_OBJECT(e), "frame-ms", c.frameMs);
    gst_util_set_object_arg(G_OBJECT(e), "rate", c.rate);
    GstPad *sink = gst_element_get_static_pad(e, "sink");
    GstCaps *caps = gst_caps_from_string(
        (std::string("audio/x-raw, format=S16LE, layout=interleaved, channels=1, ") + c.caps).c_str());
    EXPECT_EQ(gst_pad_query_accept_caps(sink, caps), c.accepted) << c.frameMs << " ms, rate " << c.rate << ", "
                                                                  << c.caps;
    gst_caps_unref(caps);
    gst_object_unref(sink);
    gst_object_unref(e);
  }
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

// Settings that cannot work give an error message that says what to change,
// and the flow stops instead of the process.
TEST(ZqAudioDetectElement, ErrorsSayWhatToDo) {
  boost::filesystem::path empty = boost::filesystem::temp_directory_path() /
                                  boost::filesystem::unique_path("zqaudiodetect-%%%%%%");
  boost::filesystem::create_directories(empty);
  struct Case {
    std::vector<std::pair<const char *, const char *>> properties;
    const char *hint;
  };
  const std::string folder = empty.string();
  const Case cases[] = {
      {{{"model-folder", folder.c_str()}}, "model-folder"},
      {{{"thresholds", "no_such_class=0.5"}}, "no_such_class"},
      {{{"thresholds", "1.5"}}, "thresholds"},
  };
  const std::vector<int16_t> signal(16000, 0);
  for (const Case &c : cases) {
    Harness h(c.properties);
    h.setRate(16000);
    EXPECT_NE(h.push(signal, 0, signal.size(), 0), GST_FLOW_OK);
    const std::string text = h.errorText();
    EXPECT_NE(text.find(c.hint), std::string::npos) << text;
  }
  // A frame length no rate supports fails when the element starts.
  GstElement *e = gst_element_factory_make("zqaudiodetect", nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(e, bus);
  gst_util_set_object_arg(G_OBJECT(e), "frame-ms", "37");
  EXPECT_EQ(gst_element_set_state(e, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  GstMessage *m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  ASSERT_NE(m, nullptr);
  GError *error = nullptr;
  gst_message_parse_error(m, &error, nullptr);
  EXPECT_NE(std::string(error->message).find("16000 Hz with frame-ms 40"), std::string::npos) << error->message;
  g_clear_error(&error);
  gst_message_unref(m);
  gst_element_set_state(e, GST_STATE_NULL);
  gst_object_unref(e);
  gst_object_unref(bus);
  boost::filesystem::remove_all(empty);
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

}  // namespace
