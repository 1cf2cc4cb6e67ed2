// Where a camera's audio chunks fall on its timeline of frames, from the
// stream's own timestamps: chunks that follow on from each other continue
// the timeline; a gap, a jump back or a chunk flagged discontinuous breaks
// it, so that the incident in progress ends there.
#ifndef ZQ_TOOLS_ZQ_WATCH_STREAM_TIMELINE_H_
#define ZQ_TOOLS_ZQ_WATCH_STREAM_TIMELINE_H_

#include <cstdint>

namespace zq_watch {

class StreamTimeline {
 public:
  // rate in Hz and frame_size in samples, both > 0; timestamps further than
  // tolerance_seconds from where the samples so far lead are a break.
  StreamTimeline(int rate, int frame_size, double tolerance_seconds);

  // A new stream (connection) whose first sample starts frame first_index.
  void restart(int64_t first_index);

  // Places the next chunk of `samples` samples. has_timestamp false: it
  // simply follows on. Returns true when the chunk breaks the stream: the
  // host ends what is open, drops its partial frame, and the chunk's first
  // sample starts frame startIndex(): later by the length of a gap, or right
  // after what was received for a jump back.
  bool place(bool has_timestamp, uint64_t timestamp_ns, bool discontinuity, int64_t samples);

  // The frame the last breaking chunk (or the stream) starts at.
  int64_t startIndex() const { return m_base; }

 private:
  int m_rate;
  int m_frameSize;
  int64_t m_tolerance;      // samples
  int64_t m_base = 0;       // frame of sample 0 of the current stretch
  bool m_haveOrigin = false;
  uint64_t m_originNs = 0;  // timestamp of sample m_originAt of the current stretch
  int64_t m_originAt = 0;   // untimed samples of the stretch before its first timestamp
  int64_t m_position = 0;   // samples of the current stretch received
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_STREAM_TIMELINE_H_
