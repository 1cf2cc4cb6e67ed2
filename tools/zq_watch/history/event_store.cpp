/*
 * Stores incidents in a SQLite database in WAL mode. The constructor opens the single read-write
 * connection, creates the schema and refuses a newer schema version. add and maxId use that
 * connection under m_mutex, and add applies the age and count retention in the same transaction as
 * the insert. query and find each open a read-only connection of their own, so they do not take
 * m_mutex.
 */
#include "event_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>

namespace zq_watch {
namespace {

constexpr int kSchemaVersion = 1;
// A busy reader or a checkpoint holds the database briefly; waits longer
// than this are reported as errors rather than blocking a camera.
constexpr int kBusyTimeoutMs = 5000;
// query clamps every requested limit to between 1 and this value.
constexpr int kMaxQueryLimit = 1000;

const char *kSchema =
    "CREATE TABLE IF NOT EXISTS incidents ("
    " id INTEGER PRIMARY KEY,"
    " camera TEXT NOT NULL,"
    " label TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " start REAL NOT NULL,"
    " end REAL NOT NULL,"
    " peak_confidence REAL NOT NULL,"
    " peak_dbfs REAL NOT NULL,"
    " reason TEXT NOT NULL,"
    " clip TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS incidents_start ON incidents(start);"
    "CREATE INDEX IF NOT EXISTS incidents_camera ON incidents(camera, start);";

// A prepared statement, finalised when it goes out of scope.
class Statement {
 public:
  Statement(sqlite3 *p_db, const char *p_sql) {
    if (sqlite3_prepare_v2(p_db, p_sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(p_db));
    }
  }
  ~Statement() { sqlite3_finalize(m_stmt); }
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  sqlite3_stmt *get() const { return m_stmt; }
  void text(int i, const std::string &value) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so value need not outlive the statement.
    sqlite3_bind_text(m_stmt, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }

 private:
  sqlite3_stmt *m_stmt = nullptr;
};

std::string column(sqlite3_stmt *p_stmt, int i) {
  const unsigned char *p_text = sqlite3_column_text(p_stmt, i);
  // A NULL column reads as an empty string, and the byte count keeps text with embedded NULs
  // whole.
  return p_text ? std::string(reinterpret_cast<const char *>(p_text), static_cast<size_t>(sqlite3_column_bytes(p_stmt, i)))
                : std::string();
}

StoredIncident readRow(sqlite3_stmt *p_stmt) {
  StoredIncident r;
  r.id = sqlite3_column_int64(p_stmt, 0);
  r.camera = column(p_stmt, 1);
  r.label = column(p_stmt, 2);
  r.kind = column(p_stmt, 3);
  r.start = sqlite3_column_double(p_stmt, 4);
  r.end = sqlite3_column_double(p_stmt, 5);
  r.peakConfidence = sqlite3_column_double(p_stmt, 6);
  r.peakDbfs = sqlite3_column_double(p_stmt, 7);
  r.reason = column(p_stmt, 8);
  r.clip = column(p_stmt, 9);
  return r;
}

constexpr const char *kColumns = "id, camera, label, kind, start, end, peak_confidence, peak_dbfs, reason, clip";

void exec(sqlite3 *p_db, const char *p_sql) {
  char *p_error = nullptr;
  if (sqlite3_exec(p_db, p_sql, nullptr, nullptr, &p_error) != SQLITE_OK) {
    // The message from sqlite3_exec is preferred when there is one; it is freed before the throw.
    const std::string message = p_error ? p_error : sqlite3_errmsg(p_db);
    sqlite3_free(p_error);
    throw std::runtime_error(message);
  }
}

// A connection of its own for one query: readers never wait for the writer in WAL mode.
struct ReadConnection {
  explicit ReadConnection(const std::string &path) {
    // The connection is opened read-only. On a failed open the handle is still closed, because
    // SQLite can return one even when opening fails.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error(message);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
  }
  ~ReadConnection() { sqlite3_close(db); }
  sqlite3 *db = nullptr;
};

}  // namespace

EventStore::EventStore(const std::string &path, const RetentionSettings &retention)
    : m_path(path), m_retention(retention) {
  // FULLMUTEX serialises calls on this connection; m_mutex also keeps each of add's transactions
  // whole.
  if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    const std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
    sqlite3_close(m_db);
    throw std::runtime_error(path + ": " + message);
  }
  // What the cameras heard is for the service's user alone (the WAL and
  // shared-memory files take the database's permissions).
  ::chmod(path.c_str(), 0600);
  try {
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // WAL: a committed incident survives a crash or power loss, and readers
    // (the web page) never block the writer. FULL syncs every commit.
    exec(m_db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
    Statement version(m_db, "PRAGMA user_version");
    sqlite3_step(version.get());
    // A new database reads 0 here. A version higher than this code knows is refused before
    // anything is written.
    const int found = sqlite3_column_int(version.get(), 0);
    if (found > kSchemaVersion) {
      throw std::runtime_error("written by a newer zq-watch (schema " + std::to_string(found) + ")");
    }
    // BEGIN IMMEDIATE takes the write lock first, so the tables and the version are written
    // together or not at all.
    exec(m_db, "BEGIN IMMEDIATE");
    exec(m_db, kSchema);
    exec(m_db, ("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
    exec(m_db, "COMMIT");
  } catch (const std::exception &e) {
    // The handle is closed and nulled here because the destructor does not run after a throwing
    // constructor.
    sqlite3_close(m_db);
    m_db = nullptr;
    throw std::runtime_error(path + ": " + e.what());
  }
}

EventStore::~EventStore() { sqlite3_close(m_db); }

int64_t EventStore::maxId() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // COALESCE gives 0 for an empty table.
  Statement max(m_db, "SELECT COALESCE(MAX(id), 0) FROM incidents");
  sqlite3_step(max.get());
  return sqlite3_column_int64(max.get(), 0);
}

std::string EventStore::add(const StoredIncident &r, double now) {
  std::lock_guard<std::mutex> lock(m_mutex);
  try {
    // The insert and both retention deletes commit together. A failure in any of them rolls all
    // three back, and add returns the message instead of throwing.
    exec(m_db, "BEGIN IMMEDIATE");
    try {
      // OR REPLACE makes a second add with the same id overwrite the row rather than fail.
      Statement insert(m_db,
                       "INSERT OR REPLACE INTO incidents (id, camera, label, kind, start, end, peak_confidence, "
                       "peak_dbfs, reason, clip) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      sqlite3_bind_int64(insert.get(), 1, r.id);
      insert.text(2, r.camera);
      insert.text(3, r.label);
      insert.text(4, r.kind);
      sqlite3_bind_double(insert.get(), 5, r.start);
      sqlite3_bind_double(insert.get(), 6, r.end);
      sqlite3_bind_double(insert.get(), 7, r.peakConfidence);
      sqlite3_bind_double(insert.get(), 8, r.peakDbfs);
      insert.text(9, r.reason);
      insert.text(10, r.clip);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_db));
      Statement old(m_db, "DELETE FROM incidents WHERE end < ?1");
      // Rows that ended more than maxAgeDays before now are deleted; with maxAgeDays 30 the cutoff
      // is now minus 2592000 seconds.
      sqlite3_bind_double(old.get(), 1, now - m_retention.maxAgeDays * 86400.0);
      if (sqlite3_step(old.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_db));
      // Keeps the maxEvents highest ids. With ids 1 to 5 and maxEvents 3, the subquery picks id 2,
      // so ids 1 and 2 go; with 3 rows or fewer it yields NULL and nothing is deleted.
      Statement many(m_db,
                     "DELETE FROM incidents WHERE id <= (SELECT id FROM incidents ORDER BY id DESC "
                     "LIMIT 1 OFFSET ?1)");
      sqlite3_bind_int64(many.get(), 1, m_retention.maxEvents);
      if (sqlite3_step(many.get()) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(m_db));
      exec(m_db, "COMMIT");
    } catch (...) {
      // The result of the rollback is ignored, so the original error is the one rethrown.
      sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  } catch (const std::exception &e) {
    return e.what();
  }
  return "";
}

std::vector<StoredIncident> EventStore::query(const EventQuery &q) const {
  ReadConnection connection(m_path);
  // An incident overlaps the range when it ends at or after since and starts before until.
  std::string sql = std::string("SELECT ") + kColumns + " FROM incidents WHERE end >= ?1 AND start < ?2";
  if (!q.camera.empty()) sql += " AND camera = ?3";
  // "loud" selects by kind rather than by label, so it is never compared with the label column.
  if (!q.label.empty()) sql += q.label == "loud" ? " AND kind = 'loud'" : " AND label = ?4";
  // Numbered parameters keep their places whichever filters are added, so ?5 is always the limit.
  sql += " ORDER BY start DESC, id DESC LIMIT ?5";
  Statement select(connection.db, sql.c_str());
  sqlite3_bind_double(select.get(), 1, q.since);
  sqlite3_bind_double(select.get(), 2, q.until);
  if (!q.camera.empty()) select.text(3, q.camera);
  if (!q.label.empty() && q.label != "loud") select.text(4, q.label);
  sqlite3_bind_int(select.get(), 5, std::max(1, std::min(q.limit, kMaxQueryLimit)));
  std::vector<StoredIncident> rows;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) rows.push_back(readRow(select.get()));
  // A step that ends in anything but SQLITE_DONE throws rather than returning a partial list.
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(connection.db));
  return rows;
}

std::optional<StoredIncident> EventStore::find(int64_t id) const {
  ReadConnection connection(m_path);
  Statement select(connection.db, (std::string("SELECT ") + kColumns + " FROM incidents WHERE id = ?1").c_str());
  sqlite3_bind_int64(select.get(), 1, id);
  // An unknown id, or a failed step, gives nullopt.
  if (sqlite3_step(select.get()) != SQLITE_ROW) return std::nullopt;
  return readRow(select.get());
}

}  // namespace zq_watch
