// The zqaudiodetect element fed each case of the silence table in buffers
// that do not line up with its frames, and ended with EOS, so the element
// pads the last partial frame and completes the countdown with quiet frames.
// As a pipeline uses it (default properties: the bundled model at its
// recommended thresholds, incidents), no message may carry a class; and at
// thresholds of 0, where every analysis reports its probability, the
// element's analyses must be the engine's on the same samples ended with
// exact zeros: the padding is quiet frames and nothing else.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine_run.h"
#include "silence_cases.h"

namespace {

using zq_silence::ClassReport;
using zq_silence::SilenceCase;

// Buffers of 0.0625 s: frames of 640 samples straddle them.
constexpr size_t kBufferSamples = 1000;

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Only our plugin: a registry of its own keeps the run apart from the user's cache.
    g_setenv("GST_REGISTRY", ZQ_BUILD_DIR "/tests/digital-silence-registry.bin", TRUE);
    g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", TRUE);
    g_setenv("GST_PLUGIN_PATH_1_0", "", TRUE);
    gst_init(nullptr, nullptr);
    GError *error = nullptr;
    GstPlugin *plugin = gst_plugin_load_file(ZQ_GST_PLUGIN_FILE, &error);
    ASSERT_NE(plugin, nullptr) << ZQ_GST_PLUGIN_FILE << ": " << (error ? error->message : "no error");
    gst_object_unref(plugin);
  }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new GstEnvironment);

// What the element posted for one stream.
struct Posted {
  int messages = 0;                  // zqaudiodetect messages
  std::vector<ClassReport> classes;  // the classified ones
  std::string error;                 // the first error message, "" when none
};

// Runs `samples` through an element with these properties to EOS.
Posted runElement(const std::vector<int16_t> &samples, const std::vector<std::pair<const char *, const char *>> &props) {
  Posted posted;
  GstElement *element = gst_element_factory_make("zqaudiodetect", nullptr);
  if (element == nullptr) {
    posted.error = "no zqaudiodetect element";
    return posted;
  }
  for (const auto &p : props) gst_util_set_object_arg(G_OBJECT(element), p.first, p.second);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  GstHarness *h = gst_harness_new_with_element(element, "sink", "src");
  gst_object_unref(element);
  gst_harness_set_src_caps_str(
      h, ("audio/x-raw, format=S16LE, layout=interleaved, channels=1, rate=" + std::to_string(zq_silence::kRate))
             .c_str());
  for (size_t at = 0; at < samples.size(); at += kBufferSamples) {
    const size_t count = std::min(kBufferSamples, samples.size() - at);
    GstBuffer *b = gst_buffer_new_memdup(samples.data() + at, count * sizeof(int16_t));
    GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(at, GST_SECOND, zq_silence::kRate);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(count, GST_SECOND, zq_silence::kRate);
    if (gst_harness_push(h, b) != GST_FLOW_OK) posted.error = "a buffer was refused";
    while (GstBuffer *out = gst_harness_try_pull(h)) gst_buffer_unref(out);
  }
  if (!gst_harness_push_event(h, gst_event_new_eos())) posted.error = "EOS was refused";
  while (GstMessage *m = gst_bus_pop(bus)) {
    const GstStructure *s = gst_message_get_structure(m);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "zqaudiodetect")) {
      ++posted.messages;
      if (std::string(gst_structure_get_string(s, "kind")) == "classified") {
        ClassReport r;
        guint64 ts = 0;
        gst_structure_get_uint64(s, "timestamp", &ts);
        r.seconds = static_cast<double>(ts) / GST_SECOND;
        r.label = gst_structure_get_string(s, "label");
        gst_structure_get_double(s, "confidence", &r.confidence);
        posted.classes.push_back(r);
      }
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && posted.error.empty()) {
      GError *error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      posted.error = error->message;
      g_clear_error(&error);
    }
    gst_message_unref(m);
  }
  gst_harness_teardown(h);
  gst_object_unref(bus);
  return posted;
}

class GstSilence : public ::testing::TestWithParam<size_t> {
 protected:
  void SetUp() override {
    const SilenceCase &c = zq_silence::silenceCases()[GetParam()];
    std::string why;
    if (!zq_silence::caseSamples(c, zq_silence::kRate, &m_samples, &why)) GTEST_SKIP() << why;
  }
  std::vector<int16_t> m_samples;
};

TEST_P(GstSilence, NoClassedMessageUpToAndAtEndOfStream) {
  const SilenceCase &c = zq_silence::silenceCases()[GetParam()];
  const Posted posted = runElement(m_samples, {});
  ASSERT_EQ(posted.error, "");
  EXPECT_EQ(zq_silence::unexpectedClasses(c, posted.classes), "")
      << c.name << ": " << posted.messages << " zqaudiodetect messages, classes where the case allows none";
}

TEST_P(GstSilence, EndOfStreamPaddingIsQuietFramesOnly) {
  std::vector<zq_silence::Analysis> expected;
  std::string why;
  ASSERT_TRUE(zq_silence::engineAnalyses(m_samples, 0.0f, &expected, &why)) << why;
  const Posted posted = runElement(m_samples, {{"thresholds", "0"}, {"incidents", "false"}});
  ASSERT_EQ(posted.error, "");
  ASSERT_EQ(posted.classes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // Per-frame messages carry the analysis frame's own timestamp.
    EXPECT_DOUBLE_EQ(posted.classes[i].seconds, static_cast<double>(expected[i].frame) * zq_silence::kFrameMs / 1000.0);
    EXPECT_EQ(posted.classes[i].label, expected[i].label);
    EXPECT_EQ(posted.classes[i].confidence, static_cast<double>(expected[i].confidence)) << "analysis " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, GstSilence, ::testing::Range<size_t>(0, zq_silence::silenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(zq_silence::silenceCases()[info.param].name);
                         });

}  // namespace
