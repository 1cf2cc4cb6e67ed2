#include "clip_recorder.h"

#include <algorithm>
#include <cmath>

#include "zq_events.h"

namespace zq_watch {
namespace {

// An incident is reported open some frames after it began: the engine
// classifies a window only when its countdown ends. The ring keeps that
// much beyond the pre-roll, and a second to spare.
constexpr int kOpenedLagFrames = ZQ_EVENTS_SETTLE_FRAMES + 1;

size_t seconds(double s, int rate) { return static_cast<size_t>(std::ceil(s * rate)); }

}  // namespace

ClipRecorder::ClipRecorder(const ClipSettings &settings, int rate, int frame_samples)
    : m_settings(settings),
      m_rate(rate > 0 ? rate : 1),
      m_frameSamples(frame_samples > 0 ? frame_samples : 1),
      m_ringCapacity(seconds(settings.preRoll + 1.0, m_rate) +
                     static_cast<size_t>(kOpenedLagFrames) * static_cast<size_t>(m_frameSamples)),
      m_maxClipSamples(seconds(settings.maxSeconds, m_rate)) {}

void ClipRecorder::frame(int64_t index, const int16_t *p_samples) {
  if (index != m_nextFrame) {
    streamClosed();
    m_ring.clear();
  }
  m_position = index * m_frameSamples;
  m_nextFrame = index + 1;
  m_ring.insert(m_ring.end(), p_samples, p_samples + m_frameSamples);
  if (m_ring.size() > m_ringCapacity) m_ring.erase(m_ring.begin(), m_ring.end() - static_cast<std::ptrdiff_t>(m_ringCapacity));
  m_position += m_frameSamples;
  std::vector<int64_t> complete;
  for (auto &entry : m_captures) {
    Capture &c = entry.second;
    const int64_t end = c.firstSample + static_cast<int64_t>(c.samples.size());
    // Only what follows the clip so far, up to its stop or its length limit.
    int64_t from = std::max(end, m_position - m_frameSamples);
    int64_t to = m_position;
    if (c.stopSample >= 0) to = std::min(to, c.stopSample);
    to = std::min(to, c.firstSample + static_cast<int64_t>(m_maxClipSamples));
    if (to > from) {
      const int16_t *p_from = p_samples + (from - (m_position - m_frameSamples));
      c.samples.insert(c.samples.end(), p_from, p_from + (to - from));
    }
    if (c.stopSample >= 0 && m_position >= c.stopSample) complete.push_back(entry.first);
  }
  for (int64_t key : complete) finish(key);
}

void ClipRecorder::startCapture(int64_t key, int64_t start_frame) {
  Capture c;
  const int64_t ring_start = m_position - static_cast<int64_t>(m_ring.size());
  const int64_t wanted = start_frame * m_frameSamples - static_cast<int64_t>(seconds(m_settings.preRoll, m_rate));
  c.firstSample = std::min(std::max(wanted, ring_start), m_position);
  const int64_t to = std::min(m_position, c.firstSample + static_cast<int64_t>(m_maxClipSamples));
  c.samples.assign(m_ring.end() - (m_position - c.firstSample), m_ring.end() - (m_position - to));
  m_captures[key] = std::move(c);
}

void ClipRecorder::opened(int64_t key, int64_t start_frame) { startCapture(key, start_frame); }

void ClipRecorder::ended(int64_t key, int64_t start_frame, int64_t end_frame, bool cut_short,
                         const std::string &path) {
  if (m_captures.count(key) == 0) startCapture(key, start_frame);
  Capture &c = m_captures[key];
  c.path = path;
  c.stopSample = end_frame * m_frameSamples + static_cast<int64_t>(seconds(m_settings.postRoll, m_rate));
  if (cut_short || m_position >= c.stopSample) {
    // Trim what was captured past the stop (an incident that ended long ago).
    const int64_t keep = std::max<int64_t>(0, std::min<int64_t>(c.stopSample - c.firstSample,
                                                                static_cast<int64_t>(c.samples.size())));
    c.samples.resize(static_cast<size_t>(keep));
    finish(key);
  }
}

void ClipRecorder::streamClosed() {
  std::vector<int64_t> waiting;
  for (auto &entry : m_captures) {
    if (entry.second.stopSample >= 0) waiting.push_back(entry.first);
  }
  for (int64_t key : waiting) finish(key);
  // Incidents still open are ended by the analysis as the stream closes;
  // a capture left open has no stream to continue from.
  for (auto it = m_captures.begin(); it != m_captures.end();) {
    if (it->second.stopSample < 0) {
      it->second.stopSample = m_position;
      ++it;
    } else {
      it = m_captures.erase(it);
    }
  }
}

void ClipRecorder::finish(int64_t key) {
  auto it = m_captures.find(key);
  if (it == m_captures.end()) return;
  if (!it->second.path.empty() && !it->second.samples.empty()) {
    m_finished.push_back({it->second.path, std::move(it->second.samples), it->second.firstSample});
  }
  m_captures.erase(it);
}

std::vector<FinishedClip> ClipRecorder::takeFinished() {
  std::vector<FinishedClip> out;
  out.swap(m_finished);
  return out;
}

}  // namespace zq_watch
