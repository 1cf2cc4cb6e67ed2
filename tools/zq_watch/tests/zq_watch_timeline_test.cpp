// The stream timeline: chunks that follow on from each other continue a
// camera's frames; a gap, a jump back or a discontinuous chunk breaks it
// (ending the open incident) and says where the frames go on.
#include <gtest/gtest.h>

#include <vector>

#include "stream_timeline.h"

namespace zq_watch {
namespace {

// At 16000 samples per second, 1600 samples are 100 ms and 3200 are 200 ms.
constexpr int kRate = 16000;
constexpr int kFrame = 640;        // 40 ms
constexpr uint64_t kMs = 1000000;  // ns

// One chunk given to StreamTimeline::place, together with the result expected from it.
struct Chunk {
  bool hasTimestamp;
  uint64_t timestampNs;
  bool discontinuity;
  int64_t samples;
  bool breaks;         // expected
  // The frame index at which the timeline's frames go on once this chunk is placed. It is
  // unchanged unless the chunk breaks the timeline.
  int64_t startIndex;  // expected after the chunk
};

struct Case {
  const char *what;
  int64_t firstIndex;
  std::vector<Chunk> chunks;
};

// In the gap case, the first chunk at 0 lasts 100 ms and the next comes at 2100 ms. The 2100 ms
// since the last origin are 33600 samples, or 52.5 frames, rounded up to 53, so the index becomes
// 10 + 53 = 63. In the jump-back case, the 3200 samples already received are exactly 5 frames. In
// the untimed case, 700 samples round up to 2 frames, so 3 becomes 5.
TEST(StreamTimeline, BreaksOnGapsJumpsAndDiscontinuitiesOnly) {
  const std::vector<Case> cases = {
      {"continuous chunks from any origin, the first flagged discontinuous",
       0,
       {{true, 5000 * kMs, true, 1600, false, 0},
        {true, 5100 * kMs, false, 1600, false, 0},
        {true, 5200 * kMs, false, 1600, false, 0}}},
      {"jitter within the tolerance",
       0,
       {{true, 0, false, 1600, false, 0}, {true, 250 * kMs, false, 1600, false, 0},
        {true, 200 * kMs, false, 1600, false, 0}}},
      {"a 2 s gap: the frames go on after the skipped time",
       10,
       {{true, 0, false, 1600, false, 10},
        {true, 2100 * kMs, false, 1600, true, 10 + 2100 / 40 + 1}}},  // 33600 samples: 52.5 frames, rounded up
      {"a jump back: the frames go on right after what was received",
       0,
       {{true, 60000 * kMs, false, 3200, false, 0}, {true, 1000 * kMs, false, 1600, true, 5}}},
      {"a chunk flagged discontinuous breaks even on time",
       0,
       {{true, 0, false, 1280, false, 0}, {true, 80 * kMs, true, 1280, true, 2}}},
      {"untimed chunks follow on; a flagged one breaks",
       3,
       {{false, 0, false, 700, false, 3}, {false, 0, true, 700, true, 5}, {false, 0, false, 640, false, 5}}},
      {"untimed chunks before the first timestamp keep their place: a jump back goes on after all of them",
       0,
       {{false, 0, false, 3200, false, 0},
        {true, 60000 * kMs, false, 3200, false, 0},
        {true, 1000 * kMs, false, 1600, true, 10}}},  // 6400 samples received
      {"an untimed break forgets the old origin: the next timestamp starts a new one",
       0,
       {{true, 0, false, 1280, false, 0}, {false, 0, true, 1280, true, 2}, {true, 5000 * kMs, false, 1280, false, 2},
        {true, 5080 * kMs, false, 1280, false, 2}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new timeline for each case. With the third argument 0.2, the jitter case's chunks land 150
    // ms off their expected times without a break, while the 2 s gap breaks.
    StreamTimeline timeline(kRate, kFrame, 0.2);
    // restart sets the index that the first frames start from.
    timeline.restart(c.firstIndex);
    for (size_t k = 0; k < c.chunks.size(); ++k) {
      const Chunk &chunk = c.chunks[k];
      SCOPED_TRACE("chunk " + std::to_string(k));
      EXPECT_EQ(timeline.place(chunk.hasTimestamp, chunk.timestampNs, chunk.discontinuity, chunk.samples),
                chunk.breaks);
      EXPECT_EQ(timeline.startIndex(), chunk.startIndex);
    }
  }
}

// After restart(400), the first chunk is flagged discontinuous yet does not break: it is the first
// one on the new origin, and the index stays at 400.
TEST(StreamTimeline, ARestartForgetsTheOldOrigin) {
  StreamTimeline timeline(kRate, kFrame, 0.2);
  timeline.restart(0);
  EXPECT_FALSE(timeline.place(true, 90000 * kMs, false, 1600));
  timeline.restart(400);  // a reconnect: the new stream's timestamps start again
  EXPECT_FALSE(timeline.place(true, 0, true, 1600));
  EXPECT_FALSE(timeline.place(true, 100 * kMs, false, 1600));
  EXPECT_EQ(timeline.startIndex(), 400);
}

}  // namespace
}  // namespace zq_watch
