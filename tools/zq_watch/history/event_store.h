// zq-watch's incidents kept across restarts and power loss: an SQLite
// database in the state folder, in WAL mode, one writer (this object's
// connection, serialised), readers on connections of their own. Each
// incident is written in one transaction; growth is bounded by the
// retention's age and event count.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_EVENT_STORE_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_EVENT_STORE_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "history_config.h"

struct sqlite3;

namespace zq_watch {

struct StoredIncident {
  int64_t id = 0;             // unique across the cameras
  std::string camera;
  std::string label;          // the class's label; "" for loud incidents
  std::string kind;           // "loud" or "classified"
  double start = 0;           // wall clock, seconds since 1970 (UTC)
  double end = 0;
  double peakConfidence = 0;
  double peakDbfs = 0;
  std::string reason;         // "" when the incident ended by itself
  std::string clip;           // the clip's path; "" without one
};

struct EventQuery {
  std::string camera;         // "" for every camera
  std::string label;          // "" for every label; "loud" matches loud incidents
  double since = -std::numeric_limits<double>::infinity();  // incidents ending at or after
  double until = std::numeric_limits<double>::infinity();   // incidents starting before
  int limit = 100;
};

class EventStore {
 public:
  // Opens (creating) the database at path. Throws std::runtime_error with
  // SQLite's message when it cannot be opened or is not ours.
  EventStore(const std::string &path, const RetentionSettings &retention);
  ~EventStore();
  EventStore(const EventStore &) = delete;
  EventStore &operator=(const EventStore &) = delete;

  // The highest id stored (0 when none): new incidents number after it.
  int64_t maxId();

  // Stores one incident in a transaction, then drops what the retention no
  // longer keeps (older than its age at now, beyond its event count).
  // Returns "" or SQLite's message. Thread-safe.
  std::string add(const StoredIncident &incident, double now);

  // Incidents matching query, newest first. Thread-safe; runs on a
  // read-only connection of its own, beside the writer.
  std::vector<StoredIncident> query(const EventQuery &query) const;

  // The incident with this id, if stored. Thread-safe.
  std::optional<StoredIncident> find(int64_t id) const;

  const std::string &path() const { return m_path; }

 private:
  std::string m_path;
  RetentionSettings m_retention;
  std::mutex m_mutex;  // the one writer
  sqlite3 *m_db = nullptr;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_EVENT_STORE_H_
