/*
 * Merges a stream's per-frame engine results into incidents, keeping at most one open incident per
 * class index, with 0 for loud. push queues each frame in m_waiting until an analysis arrives. The
 * analysis turns the queued frames into one Piece: a classified piece covers the whole window, a
 * loud piece covers only its loud span. add then either extends the open incident with that key or
 * starts a new one. Loud frames that no later analysis can cover are added one by one, and
 * closeUnreachable ends incidents that no later piece can reach within the merge gap. Frames must
 * arrive one index after the other; skipTo jumps ahead and flush ends the stream, both using the
 * same m_nextFrame bookkeeping.
 */
#include "zq_incident_merger.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "zq_event_levels.h"

namespace zq_events {

namespace {

// Frames in one analysed window: the analysis frame and the 24 before it.
constexpr int64_t kWindowFrames = 25;

// Counts of an incident stop at INT32_MAX rather than wrap: a sound that
// never ends keeps one incident open for as long as the stream runs.
int32_t saturatingAdd(int32_t a, int32_t b) {
  // Widening to int64_t keeps the sum itself from overflowing; e.g. INT32_MAX + 1 gives 2147483648
  // here, which is then clamped back to INT32_MAX.
  const int64_t sum = static_cast<int64_t>(a) + b;
  return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
}

// Sorts only the records appended since index from, so whatever *p_out held before the call keeps
// its place. stable_sort keeps records with equal starts in the order they were appended.
void sortByStart(std::vector<zqEventsIncident> *p_out, size_t from) {
  std::stable_sort(p_out->begin() + static_cast<std::ptrdiff_t>(from), p_out->end(),
                   [](const zqEventsIncident &a, const zqEventsIncident &b) { return a.startFrame < b.startFrame; });
}

}  // namespace

// Checks the config before anything uses it: m_frameSeconds divides by the rate, and add copies
// each label together with its terminating zero into the record.
IncidentMerger::IncidentMerger(const MergerConfig &config) : m_config(config) {
  if (config.sampleRate < 1 || config.frameSamples < 1) {
    throw std::invalid_argument("the sample rate and the frame size must be positive");
  }
  // !(x >= 0.0) is also true for NaN, so NaN and negatives fail here and isinf catches infinity.
  if (!(config.mergeGap >= 0.0) || std::isinf(config.mergeGap)) {
    throw std::invalid_argument("the merge gap must be a finite number of seconds, at least 0");
  }
  for (const std::string &label : config.labels) {
    if (label.size() > kMaxLabelBytes) throw std::invalid_argument("a label is longer than 63 bytes");
  }
  // With the defaults, 640 / 16000 = 0.04 s per frame, so frame 25 starts at 1.0 s.
  m_frameSeconds = static_cast<double>(config.frameSamples) / config.sampleRate;
}

// end_frame is exclusive, so adjacent frames give a gap of 0 and overlapping ones a negative gap,
// and both join. E.g. with 0.04 s frames and a 0.2 s merge gap, end 100 joins start 105 (0.2 s)
// but not start 106 (0.24 s).
bool IncidentMerger::withinGap(int64_t end_frame, int64_t start_frame) const {
  // Small tolerance: a gap of exactly the merge gap joins, whatever the rounding.
  return static_cast<double>(start_frame - end_frame) * m_frameSeconds <= m_config.mergeGap + 1e-9;
}

// Works on a copy, so the open incident is unchanged and an OPENED report and its later ENDED
// record come from the same state.
zqEventsIncident IncidentMerger::finished(const Open &open, int32_t state) const {
  zqEventsIncident record = open.record;
  // Clips the end to m_realEnd so padding after the input does not lengthen an incident, but never
  // below the start, so duration stays at 0 or more; e.g. start 90, end 110, realEnd 100 gives end
  // 100.
  const int64_t end_frame = std::max(record.startFrame, std::min(record.endFrame, m_realEnd));
  record.endFrame = end_frame;
  record.start = static_cast<double>(record.startFrame) * m_frameSeconds;
  record.end = static_cast<double>(end_frame) * m_frameSeconds;
  record.duration = record.end - record.start;
  // The level is kept as RMS while the incident is open and converted to dBFS only here.
  record.peakDbfs = rmsToDbfs(open.peakRms);
  record.state = state;
  return record;
}

// Closing a key that has no open incident does nothing.
void IncidentMerger::close(int key, std::vector<zqEventsIncident> *p_out) {
  auto it = m_open.find(key);
  if (it == m_open.end()) return;
  p_out->push_back(finished(it->second, ZQ_EVENTS_STATE_ENDED));
  m_open.erase(it);
}

// A piece joins the open incident of its key only if it starts within the merge gap of that
// incident's end; otherwise the old incident is ended first. Joining takes the smallest start, the
// largest end, confidence and RMS, adds the counts and ORs the flags.
void IncidentMerger::add(const Piece &piece, std::vector<zqEventsIncident> *p_out) {
  const int key = piece.classIndex;
  auto it = m_open.find(key);
  if (it != m_open.end() && !withinGap(it->second.record.endFrame, piece.startFrame)) {
    close(key, p_out);
    // close erased the entry, so the iterator is reset rather than left pointing at it.
    it = m_open.end();
  }
  if (it != m_open.end()) {
    zqEventsIncident &r = it->second.record;
    r.startFrame = std::min(r.startFrame, piece.startFrame);
    r.endFrame = std::max(r.endFrame, piece.endFrame);
    r.peakConfidence = std::max(r.peakConfidence, piece.confidence);
    r.analyses = saturatingAdd(r.analyses, piece.analyses);
    r.loudFrames = saturatingAdd(r.loudFrames, piece.loudFrames);
    r.flags |= piece.flags;
    it->second.peakRms = std::max(it->second.peakRms, piece.peakRms);
    return;
  }
  Open open{};
  zqEventsIncident &r = open.record;
  // Ids count up from 1 across all classes; flush does not reset them.
  r.id = m_nextId++;
  r.startFrame = piece.startFrame;
  r.endFrame = piece.endFrame;
  r.kind = piece.kind;
  r.classIndex = piece.classIndex;
  // Only classified pieces carry a label. push lets only class indices 1..kClassCount through as
  // classified, and that index picks the label directly.
  if (piece.kind == ZQ_EVENTS_KIND_CLASSIFIED) {
    const std::string &label = m_config.labels[static_cast<size_t>(piece.classIndex)];
    std::memcpy(r.label, label.c_str(), label.size() + 1);
  }
  r.peakConfidence = piece.confidence;
  r.analyses = piece.analyses;
  r.loudFrames = piece.loudFrames;
  r.flags = piece.flags;
  open.peakRms = piece.peakRms;
  // The OPENED record shows the incident as its first piece left it, before later pieces extend
  // it.
  if (m_config.reportOpened) p_out->push_back(finished(open, ZQ_EVENTS_STATE_OPENED));
  m_open.emplace(key, open);
}

// Waiting frames before before_frame are taken off the queue. Each loud one becomes its own
// one-frame loud piece with no analysis, and quiet ones are simply dropped.
void IncidentMerger::resolveLoneLoudFrames(int64_t before_frame, std::vector<zqEventsIncident> *p_out) {
  // Loud frames whose analysis can no longer come (it failed, or the stream
  // ended) count as loud: a frame is never dropped.
  while (!m_waiting.empty() && m_waiting.front().frame < before_frame) {
    const Waiting w = m_waiting.front();
    m_waiting.pop_front();
    if (w.loud) add(Piece{ZQ_EVENTS_KIND_LOUD, 0, w.frame, w.frame + 1, 0.0f, w.rms, 0, 1, 0}, p_out);
  }
}

void IncidentMerger::push(int64_t frame_index, const zqAudioResult &result, float rms, bool padding,
                          std::vector<zqEventsIncident> *p_out) {
  if (frame_index < 0 || frame_index > kMaxFrameIndex) {
    throw std::invalid_argument("a frame index must lie between 0 and 2^53 - 1");
  }
  // The first frame of a stream (m_nextFrame is -1) may have any index; after that each must be
  // exactly one more. Both checks come before any state changes, so a throw leaves the merger as
  // it was.
  if (m_nextFrame >= 0 && frame_index != m_nextFrame) {
    throw std::invalid_argument("frames must be handed over in order, one index after the other");
  }
  const size_t first_output = p_out->size();
  // Keeps windows from reaching before the stream's start; e.g. a stream starting at 1000 with an
  // analysis at 1010 gets the window 1000..1010 rather than 986..1010.
  if (m_nextFrame < 0) m_firstFrame = frame_index;
  m_nextFrame = frame_index + 1;
  // Padding advances the stream but not m_realEnd, which finished uses to clip ends.
  if (!padding) m_realEnd = frame_index + 1;
  const bool loud = result.isEvent != 0 && result.eventType == ZQ_AUDIO_EVENT_LOUD;
  m_waiting.push_back(Waiting{frame_index, rms, loud});

  // A positive level marks a frame on which an analysis ran.
  if (result.level > 0) {
    // An analysis ran on this frame over the window that ends here.
    const int64_t window_start = std::max(m_firstFrame, frame_index - (kWindowFrames - 1));
    resolveLoneLoudFrames(window_start, p_out);
    float peak = 0.0f, loud_peak = 0.0f;
    int32_t loud_frames = 0;
    int64_t first_loud = -1, last_loud = -1;
    // Every frame still waiting now lies in the window: its RMS feeds the window peak, and if it
    // is loud it also feeds the loud span.
    for (const Waiting &w : m_waiting) {
      peak = std::max(peak, w.rms);
      if (!w.loud) continue;
      loud_peak = std::max(loud_peak, w.rms);
      ++loud_frames;
      if (first_loud < 0) first_loud = w.frame;
      last_loud = w.frame;
    }
    // Cleared so that no frame is counted by two analyses.
    m_waiting.clear();
    const int32_t flags = padding ? ZQ_EVENTS_FLAG_END_OF_INPUT : 0;
    // A classified result whose class lies outside 1..kClassCount is treated as unclassified, and
    // its loud frames, if any, still make a loud piece.
    const bool classified = result.isEvent != 0 && result.eventType == ZQ_AUDIO_EVENT_CLASSIFIED &&
                            result.classIndex >= 1 && result.classIndex <= kClassCount;
    if (classified) {
      // A classified piece spans the whole window and takes the peak RMS of all its frames; loud
      // frames only add to its count.
      add(Piece{ZQ_EVENTS_KIND_CLASSIFIED, result.classIndex, window_start, frame_index + 1, result.confidence, peak,
                1, loud_frames, flags},
          p_out);
    } else if (loud_frames > 0) {
      // Without a class, only the span from the first to the last loud frame becomes a piece, and
      // it takes the peak of the loud frames alone; a window with no loud frames adds nothing.
      add(Piece{ZQ_EVENTS_KIND_LOUD, 0, first_loud, last_loud + 1, 0.0f, loud_peak, 1, loud_frames, flags}, p_out);
    }
  }
  // Runs on every push; after an analysis the queue is already empty, otherwise frames before
  // frame_index - 24 are resolved now.
  resolveLoneLoudFrames(frame_index - (kWindowFrames - 1), p_out);

  // Comes after this frame's pieces are added, so they can still extend an incident before it is
  // judged out of reach.
  closeUnreachable(frame_index, p_out);
  sortByStart(p_out, first_output);
}

// E.g. at last_frame 200 the earliest later piece starts at 177, so an incident ending at 170
// closes once 7 frames exceed the merge gap.
void IncidentMerger::closeUnreachable(int64_t last_frame, std::vector<zqEventsIncident> *p_out) {
  // Whatever comes later starts at last_frame - 23 or after: the window of
  // an analysis on a later frame, or a loud frame waiting for one.
  const int64_t earliest_next = last_frame - (kWindowFrames - 2);
  // Keys are collected first because close erases from m_open while the loop would still be
  // iterating it.
  std::vector<int> done;
  for (const auto &entry : m_open) {
    if (!withinGap(entry.second.record.endFrame, earliest_next)) done.push_back(entry.first);
  }
  for (int key : done) close(key, p_out);
}

void IncidentMerger::skipTo(int64_t frame_index, std::vector<zqEventsIncident> *p_out) {
  // Needs a started stream and a strictly forward jump; kMaxFrameIndex + 1 is allowed as one past
  // the last valid index.
  if (m_nextFrame < 0 || frame_index <= m_nextFrame || frame_index > kMaxFrameIndex + 1) {
    throw std::invalid_argument("skipTo needs a frame ahead of the stream");
  }
  const size_t first_output = p_out->size();
  const int64_t last = frame_index - 1;  // the last skipped frame
  m_nextFrame = frame_index;
  // The skipped frames count as real input, not padding, so m_realEnd moves with them.
  m_realEnd = frame_index;
  // Resolves waiting frames as though the last skipped frame had been pushed without an analysis.
  resolveLoneLoudFrames(last - (kWindowFrames - 1), p_out);
  closeUnreachable(last, p_out);
  sortByStart(p_out, first_output);
}

void IncidentMerger::flush(std::vector<zqEventsIncident> *p_out) {
  const size_t first_output = p_out->size();
  // INT64_MAX resolves every waiting frame; then every open incident is closed whatever its gap.
  resolveLoneLoudFrames(INT64_MAX, p_out);
  std::vector<int> keys;
  for (const auto &entry : m_open) keys.push_back(entry.first);
  for (int key : keys) close(key, p_out);
  sortByStart(p_out, first_output);
  // Back to -1, so the next push may start a new stream at any index; ids keep counting.
  m_nextFrame = -1;
}

}  // namespace zq_events
