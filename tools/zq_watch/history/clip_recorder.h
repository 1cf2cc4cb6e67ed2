// One camera's clip recording: a bounded ring of its latest audio for the
// pre-roll, and the audio of each open incident up to its post-roll. Fed
// frame by frame on the camera's timeline; hands back the clips that are
// complete for the caller to write. Not thread-safe: one camera, one thread.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RECORDER_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RECORDER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "history_config.h"

namespace zq_watch {

// A complete clip: its samples and where it goes.
struct FinishedClip {
  std::string path;
  std::vector<int16_t> samples;
  int64_t firstSample = 0;  // on the camera's timeline
};

class ClipRecorder {
 public:
  // rate and frame_samples as the camera's analysis has them (> 0).
  ClipRecorder(const ClipSettings &settings, int rate, int frame_samples);

  // Frame `index` of the camera's timeline, frame_samples samples. A frame
  // that does not follow the previous one begins a new stream: the ring
  // starts over and clips waiting for their post-roll end where the old
  // stream did.
  void frame(int64_t index, const int16_t *p_samples);

  // Incident `key` opened at start_frame: its clip starts the pre-roll
  // before it, as far back as the ring reaches in this stream.
  void opened(int64_t key, int64_t start_frame);

  // Incident `key` ended at end_frame (one past its last frame): its clip
  // takes the post-roll after it, or ends at once when cut_short (the
  // stream broke off). An incident never opened starts its clip here.
  void ended(int64_t key, int64_t start_frame, int64_t end_frame, bool cut_short, const std::string &path);

  // The stream ended: every clip still waiting ends with what it has.
  void streamClosed();

  // Clips completed since the last call, oldest first.
  std::vector<FinishedClip> takeFinished();

  // The next sample's place on the camera's timeline (0 before any frame).
  int64_t position() const { return m_position; }

  // Samples the ring holds at most (the memory bound per camera, open clips
  // aside, each of which holds at most settings.maxSeconds).
  size_t ringCapacity() const { return m_ringCapacity; }

 private:
  struct Capture {
    int64_t firstSample = 0;
    std::vector<int16_t> samples;
    int64_t stopSample = -1;  // -1 while the incident is open
    std::string path;         // "" while the incident is open
  };
  void startCapture(int64_t key, int64_t start_frame);
  void finish(int64_t key);

  const ClipSettings m_settings;
  const int m_rate;
  const int m_frameSamples;
  const size_t m_ringCapacity;
  const size_t m_maxClipSamples;
  std::deque<int16_t> m_ring;  // the samples just before m_position
  int64_t m_position = 0;
  int64_t m_nextFrame = -1;   // the frame expected next; -1: no stream yet
  std::map<int64_t, Capture> m_captures;
  std::vector<FinishedClip> m_finished;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_CLIP_RECORDER_H_
