// A camera's analysis across its streams: a stream that ends early (a gap, a
// lost source, shutdown) leaves no countdown behind, so no analysis of the
// next stream covers its audio; a recording's end still analyses a sound it
// cut short. The bundled model at thresholds of 0 makes every analysis a
// classified incident, so any analysis shows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "camera_analysis.h"

namespace zq_watch {
namespace {

constexpr int kRate = 16000;
constexpr int kFrame = 640;  // 40 ms

CameraSetup testSetup() {
  CameraSetup setup;
  setup.camera.name = "test";
  setup.modelFolder = std::string(ZQ_BUILD_DIR) + "/share";
  setup.thresholds.fill(0.0f);
  return setup;
}

// `quiet` seconds of zeros, then `loud` seconds of loud noise.
std::vector<int16_t> signal(double quiet, double loud) {
  std::vector<int16_t> s(static_cast<size_t>((quiet + loud) * kRate), 0);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> noise(-20000, 20000);
  for (size_t i = static_cast<size_t>(quiet * kRate); i < s.size(); ++i) s[i] = static_cast<int16_t>(noise(rng));
  return s;
}

// Feeds in chunks of 1000 samples, as a stream delivers them.
void feed(CameraAnalysis &analysis, const std::vector<int16_t> &samples) {
  for (size_t at = 0; at < samples.size(); at += 1000) {
    analysis.feed(samples.data() + at, std::min<size_t>(1000, samples.size() - at));
  }
}

struct Ended {
  zqEventsIncident incident;
  std::string reason;
};

TEST(ZqWatchCameraAnalysis, AStreamEndedEarlyLeavesNoCountdownForTheNext) {
  struct Case {
    const char *how;  // how the first stream ends
    size_t classifiedInFirst;
  };
  // The first stream ends 0.3 s into a burst, inside a countdown.
  const Case cases[] = {
      {"discontinuity", 0},
      {"source lost", 0},
      {"shutdown", 0},
      // A recording's end analyses the sound it cut short, and reports it.
      {"recording ended", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<Ended> ended;
    AnalysisOutput output;
    output.incident = [&](const zqEventsIncident &incident, const std::string &reason) {
      if (incident.state == ZQ_EVENTS_STATE_ENDED) ended.push_back({incident, reason});
    };
    CameraAnalysis analysis(testSetup(), output);
    ASSERT_TRUE(analysis.ready()) << "the bundled model does not load";
    analysis.startAt(0);
    feed(analysis, signal(1.0, 0.3));
    const bool recording = std::string(c.how) == "recording ended";
    if (recording) analysis.endRecording();
    analysis.closeStream(recording ? "source lost" : c.how);
    const size_t first_count = ended.size();
    size_t classified = 0;
    for (const Ended &e : ended) {
      classified += e.incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? 1 : 0;
      if (e.incident.kind == ZQ_EVENTS_KIND_CLASSIFIED) {
        EXPECT_TRUE(e.incident.flags & ZQ_EVENTS_FLAG_END_OF_INPUT);
      }
    }
    EXPECT_EQ(classified, c.classifiedInFirst);
    ASSERT_GT(first_count, 0u);  // the burst's loud frames at least

    // The next stream: digital silence, then a burst of its own ended by
    // more silence. Only that burst may be analysed.
    const int64_t next = analysis.nextIndex() + 100;
    analysis.startAt(next);
    feed(analysis, signal(2.0, 0.0));
    feed(analysis, signal(0.0, 0.3));
    feed(analysis, signal(2.0, 0.0));
    analysis.closeStream("shutdown");
    std::vector<Ended> second(ended.begin() + static_cast<std::ptrdiff_t>(first_count), ended.end());
    size_t classified_second = 0;
    for (const Ended &e : second) {
      if (e.incident.kind != ZQ_EVENTS_KIND_CLASSIFIED) continue;
      ++classified_second;
      EXPECT_GE(e.incident.startFrame, next + 50) << "an analysis of audio from before the burst";
      EXPECT_EQ(e.incident.analyses, 1);
    }
    EXPECT_EQ(classified_second, 1u);
  }
}

// Without a break, the silence completes the countdown: the burst itself is
// classified, so the cases above would show an analysis that leaked.
TEST(ZqWatchCameraAnalysis, ABurstInOneStreamIsClassified) {
  size_t classified = 0;
  AnalysisOutput output;
  output.incident = [&](const zqEventsIncident &incident, const std::string &) {
    classified += incident.state == ZQ_EVENTS_STATE_ENDED && incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? 1 : 0;
  };
  CameraAnalysis analysis(testSetup(), output);
  ASSERT_TRUE(analysis.ready()) << "the bundled model does not load";
  feed(analysis, signal(1.0, 0.3));
  feed(analysis, signal(2.0, 0.0));
  analysis.closeStream("shutdown");
  EXPECT_EQ(classified, 1u);
}

}  // namespace
}  // namespace zq_watch
