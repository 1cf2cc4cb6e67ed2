#include "stream_timeline.h"

#include <algorithm>
#include <cmath>

namespace zq_watch {

StreamTimeline::StreamTimeline(int rate, int frame_size, double tolerance_seconds)
    : m_rate(rate), m_frameSize(frame_size), m_tolerance(static_cast<int64_t>(std::llround(tolerance_seconds * rate))) {}

void StreamTimeline::restart(int64_t first_index) {
  m_base = first_index;
  m_haveOrigin = false;
  m_position = 0;
  m_originAt = 0;
}

bool StreamTimeline::place(bool has_timestamp, uint64_t timestamp_ns, bool discontinuity, int64_t samples) {
  bool broke = false;
  if (has_timestamp && !m_haveOrigin) {
    // The stream's first timestamp is its origin (its first chunk is
    // usually flagged discontinuous; nothing came before it to break). It
    // stamps the sample it arrives at: untimed samples before it were
    // analysed already and keep their place, so a later break never puts
    // frames back over them.
    m_haveOrigin = true;
    m_originNs = timestamp_ns;
    m_originAt = m_position;
  } else if (has_timestamp) {
    const double at_exact = (static_cast<double>(timestamp_ns) - static_cast<double>(m_originNs)) * m_rate / 1e9;
    const int64_t at = m_originAt + static_cast<int64_t>(std::llround(at_exact));
    if (discontinuity || at > m_position + m_tolerance || at < m_position - m_tolerance) {
      // The next stretch starts on a whole frame after both what was
      // received and (for a gap) the stream time that was skipped.
      const int64_t reached = std::max(at, m_position);
      m_base += (reached + m_frameSize - 1) / m_frameSize;
      m_originNs = timestamp_ns;
      m_originAt = 0;
      m_position = 0;
      broke = true;
    }
  } else if (discontinuity && m_position > 0) {
    m_base += (m_position + m_frameSize - 1) / m_frameSize;
    m_position = 0;
    // The old origin stamps the old stretch; the next timestamp starts anew.
    m_haveOrigin = false;
    broke = true;
  }
  m_position += samples;
  return broke;
}

}  // namespace zq_watch
