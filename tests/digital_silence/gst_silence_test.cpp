// The zqaudiodetect element, as a pipeline uses it (default properties: the
// bundled model at its recommended thresholds, incidents), fed each case of
// the silence table in buffers that do not line up with its frames and ended
// with EOS, so the element pads the last partial frame and completes the
// countdown with quiet frames: no zqaudiodetect message may carry a class.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "silence_cases.h"

namespace {

using zq_silence::ClassReport;
using zq_silence::SilenceCase;

constexpr int kRate = 16000;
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

class GstSilence : public ::testing::TestWithParam<size_t> {};

TEST_P(GstSilence, NoClassedMessageUpToAndAtEndOfStream) {
  const SilenceCase &c = zq_silence::silenceCases()[GetParam()];
  std::vector<int16_t> samples;
  std::string why;
  if (!zq_silence::caseSamples(c, kRate, &samples, &why)) GTEST_SKIP() << why;

  GstElement *element = gst_element_factory_make("zqaudiodetect", nullptr);
  ASSERT_NE(element, nullptr);
  GstBus *bus = gst_bus_new();
  gst_element_set_bus(element, bus);
  GstHarness *h = gst_harness_new_with_element(element, "sink", "src");
  gst_object_unref(element);
  gst_harness_set_src_caps_str(
      h, ("audio/x-raw, format=S16LE, layout=interleaved, channels=1, rate=" + std::to_string(kRate)).c_str());
  for (size_t at = 0; at < samples.size(); at += kBufferSamples) {
    const size_t count = std::min(kBufferSamples, samples.size() - at);
    GstBuffer *b = gst_buffer_new_memdup(samples.data() + at, count * sizeof(int16_t));
    GST_BUFFER_PTS(b) = gst_util_uint64_scale_int(at, GST_SECOND, kRate);
    GST_BUFFER_DURATION(b) = gst_util_uint64_scale_int(count, GST_SECOND, kRate);
    ASSERT_EQ(gst_harness_push(h, b), GST_FLOW_OK);
    while (GstBuffer *out = gst_harness_try_pull(h)) gst_buffer_unref(out);
  }
  ASSERT_TRUE(gst_harness_push_event(h, gst_event_new_eos()));

  std::vector<ClassReport> classes;
  int messages = 0;
  std::string error_text;
  while (GstMessage *m = gst_bus_pop(bus)) {
    const GstStructure *s = gst_message_get_structure(m);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT && gst_structure_has_name(s, "zqaudiodetect")) {
      ++messages;
      if (std::string(gst_structure_get_string(s, "kind")) == "classified") {
        ClassReport r;
        guint64 ts = 0;
        gst_structure_get_uint64(s, "timestamp", &ts);
        r.seconds = static_cast<double>(ts) / GST_SECOND;
        r.label = gst_structure_get_string(s, "label");
        gst_structure_get_double(s, "confidence", &r.confidence);
        classes.push_back(r);
      }
    } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && error_text.empty()) {
      GError *error = nullptr;
      gst_message_parse_error(m, &error, nullptr);
      error_text = error->message;
      g_clear_error(&error);
    }
    gst_message_unref(m);
  }
  gst_harness_teardown(h);
  gst_object_unref(bus);

  ASSERT_EQ(error_text, "");
  EXPECT_EQ(zq_silence::unexpectedClasses(c, classes), "")
      << c.name << ": " << messages << " zqaudiodetect messages, classes where the case allows none";
}

INSTANTIATE_TEST_SUITE_P(Table, GstSilence, ::testing::Range<size_t>(0, zq_silence::silenceCases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                           return std::string(zq_silence::silenceCases()[info.param].name);
                         });

}  // namespace
