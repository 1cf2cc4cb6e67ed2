// Capped exponential backoff: how long to wait before the next attempt to
// reach a lost camera or broker.
#ifndef ZQ_TOOLS_ZQ_WATCH_BACKOFF_H_
#define ZQ_TOOLS_ZQ_WATCH_BACKOFF_H_

namespace zq_watch {

class Backoff {
 public:
  // initial > 0 and max >= initial, in seconds.
  Backoff(double initial, double max) : m_initial(initial), m_max(max), m_next(initial) {}

  // The wait before the next attempt: initial, then doubled after each call,
  // never above max.
  double next() {
    const double wait = m_next;
    m_next = m_next * 2 > m_max ? m_max : m_next * 2;
    return wait;
  }

  // After a success: the next failure waits initial again.
  void reset() { m_next = m_initial; }

 private:
  double m_initial;
  double m_max;
  double m_next;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_BACKOFF_H_
