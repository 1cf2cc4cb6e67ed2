/*
 * Serves the page's static files, a small JSON API over the incident history and a metrics text,
 * all through one cpp-httplib server. start() checks the bind address against the token setting,
 * builds the server with its limits, installs routes() and runs the listen loop on m_thread;
 * stop() ends that loop and joins the thread. Every request first passes the pre-routing handler,
 * which allows only GET and HEAD and then either checks the token or, with no token, requires a
 * loopback Host header. Only requests that handler leaves unhandled reach the route handlers,
 * which read m_history, shared with the owner and not owned here.
 */
#include "web_server.h"

#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "history_json.h"
#include "number_text.h"

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

// Size of the thread pool that start() gives the server for its connections.
constexpr int kServerThreads = 8;
// Largest request payload accepted, 16 KiB; only GET and HEAD get past the pre-routing handler, so
// no request needs a body.
constexpr size_t kMaxRequestBytes = 16 * 1024;
// Read and write timeout for each socket, in seconds.
constexpr time_t kSocketTimeoutSeconds = 10;
// A clip holds at most clips.max_seconds of audio; this bounds what one
// answer reads into memory should the file be something else.
constexpr uintmax_t kMaxClipBytes = 256ull << 20;

// The page's files, by URL path: nothing else under the folder is served.
const std::map<std::string, std::pair<std::string, std::string>> kAssets = {
    {"/", {"index.html", "text/html; charset=utf-8"}},
    {"/index.html", {"index.html", "text/html; charset=utf-8"}},
    {"/app.js", {"app.js", "text/javascript; charset=utf-8"}},
    {"/style.css", {"style.css", "text/css; charset=utf-8"}},
};

// Reads a whole file only once its size is known to be at most max_bytes; a missing, unreadable or
// too large file gives false and leaves *p_out untouched.
bool readFile(const std::string &path, uintmax_t max_bytes, std::string *p_out) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec || size > max_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  *p_out = data.str();
  return true;
}

// Compares without stopping at the first difference, so the time taken
// does not tell how much of a guess was right.
bool sameSecret(const std::string &offered, const std::string &secret) {
  // An empty secret matches nothing, so an empty offered token never passes; only the length is
  // checked before the loop, so the time taken depends on the length alone.
  if (secret.empty() || offered.size() != secret.size()) return false;
  unsigned char diff = 0;
  // Any differing byte leaves a set bit in diff, e.g. 'a' ^ 'b' = 3, and no later byte can clear
  // it.
  for (size_t i = 0; i < secret.size(); ++i) diff |= static_cast<unsigned char>(offered[i] ^ secret[i]);
  return diff == 0;
}

// Total CPU time of the process, user plus system, in seconds with microsecond fractions, for the
// metrics text.
double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every JSON answer is marked no-store, so no browser or proxy keeps a copy of incident data or
// error text.
void answerJson(httplib::Response &res, int status, const std::string &body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

}  // namespace

std::string webAssetsFolder() {
  char exe[PATH_MAX];
  // readlink neither null-terminates nor reports truncation, hence one byte is kept free and the
  // end is written below.
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    // Two parent_path steps go from the executable to the folder above its own: /usr/bin/zq-watch
    // gives /usr/share/zq-watch/web.
    const fs::path beside = fs::path(exe).parent_path().parent_path() / "share" / "zq-watch" / "web";
    std::error_code ec;
    // That folder is taken only when it holds index.html; otherwise the compiled-in folder is
    // returned without any check.
    if (fs::is_regular_file(beside / "index.html", ec)) return beside.string();
  }
  return ZQ_WATCH_WEB_INSTALL_DIR;
}

WebServer::WebServer(const HttpSettings &settings, History &history, std::string assets_folder)
    : m_settings(settings), m_history(history), m_assets(std::move(assets_folder)) {}

WebServer::~WebServer() { stop(); }

void WebServer::routes() {
  httplib::Server &s = *m_server;
  // Runs before any route is matched; Handled sends res as it stands, Unhandled lets routing
  // continue.
  s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    if (req.method != "GET" && req.method != "HEAD") {
      answerJson(res, 405, errorJson("only GET is served"));
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool is_page = kAssets.count(req.path) != 0;
    if (!m_settings.token.empty()) {
      // With a token set, the page paths are served to anyone; every other path, unknown ones
      // included, needs the token.
      if (is_page) return httplib::Server::HandlerResponse::Unhandled;  // the page holds no data
      std::string offered = req.get_param_value("token");
      const std::string authorization = req.get_header_value("Authorization");
      // A Bearer header wins over the query parameter; substr(7) drops the seven characters of
      // "Bearer ".
      if (authorization.rfind("Bearer ", 0) == 0) offered = authorization.substr(7);
      if (!sameSecret(offered, m_settings.token)) {
        res.set_header("WWW-Authenticate", "Bearer");
        answerJson(res, 401, errorJson("a token is required (Authorization: Bearer TOKEN, or ?token=TOKEN)"));
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    }
    // Without a token the port serves this machine only: a request must
    // name the loopback address, not a host name that resolves to it.
    std::string host = req.get_header_value("Host");
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host = host.substr(0, colon);
    // Then the brackets go, so "[::1]" is compared as "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!isLoopbackAddress(host)) {
      answerJson(res, 403, errorJson("this server answers requests to 127.0.0.1 or localhost only"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const auto &asset : kAssets) {
    // Paths are built once, but each handler reads its file on every request, up to 1 MiB, so a
    // changed file is served without a restart.
    const std::string file = (fs::path(m_assets) / asset.second.first).string();
    const std::string type = asset.second.second;
    s.Get(asset.first, [file, type](const httplib::Request &, httplib::Response &res) {
      std::string body;
      if (!readFile(file, 1 << 20, &body)) {
        answerJson(res, 500, errorJson("the page's files are missing from the install"));
        return;
      }
      res.set_content(body, type.c_str());
    });
  }

  s.Get("/api/cameras", [this](const httplib::Request &, httplib::Response &res) {
    answerJson(res, 200, camerasJson(m_history.cameras()));
  });

  s.Get("/api/events", [this](const httplib::Request &req, httplib::Response &res) {
    EventQuery query;
    query.camera = req.get_param_value("camera");
    query.label = req.get_param_value("label");
    // Both bounds are optional; the ternary below stores the parsed value in the field the loop
    // variable names.
    for (const char *name : {"since", "until"}) {
      if (!req.has_param(name)) continue;
      double value = 0;
      if (!parseApiTime(req.get_param_value(name), &value)) {
        answerJson(res, 400, errorJson(std::string(name) + ": expected seconds since 1970 or a UTC time like "
                                                           "2026-01-31T12:00:00Z"));
        return;
      }
      (std::string(name) == "since" ? query.since : query.until) = value;
    }
    if (req.has_param("limit")) {
      double limit = 0;
      // A non-empty result from parseDecimal is taken as unparsable or outside 1..1000; the floor
      // check then refuses fractions, so "2.5" is in range but rejected.
      if (!zq_detect::parseDecimal(req.get_param_value("limit"), 1, 1000, &limit).empty() || limit != std::floor(limit)) {
        answerJson(res, 400, errorJson("limit: expected a whole number from 1 to 1000"));
        return;
      }
      query.limit = static_cast<int>(limit);
    }
    // A store failure becomes a 503 answer instead of an exception leaving the handler.
    try {
      answerJson(res, 200, eventsJson(m_history.store().query(query)));
    } catch (const std::exception &e) {
      answerJson(res, 503, errorJson(std::string("the event store cannot be read: ") + e.what()));
    }
  });

  // At most 18 digits always fit in int64_t, whose largest value has 19, so strtoll cannot
  // overflow here.
  s.Get(R"(/api/events/(\d{1,18})/clip)", [this](const httplib::Request &req, httplib::Response &res) {
    const int64_t id = std::strtoll(req.matches[1].str().c_str(), nullptr, 10);
    std::optional<StoredIncident> incident;
    try {
      incident = m_history.store().find(id);
    } catch (const std::exception &e) {
      answerJson(res, 503, errorJson(std::string("the event store cannot be read: ") + e.what()));
      return;
    }
    if (!incident) {
      answerJson(res, 404, errorJson("no incident " + std::to_string(id)));
      return;
    }
    std::string body;
    // An empty clip path and a file that is missing, unreadable or over 256 MiB all answer the
    // same 404.
    if (incident->clip.empty() || !readFile(incident->clip, kMaxClipBytes, &body)) {
      answerJson(res, 404, errorJson("incident " + std::to_string(id) + " has no clip (not kept, not written yet, "
                                     "or removed by the retention)"));
      return;
    }
    // Only a ".wav" suffix selects audio/wav; every other clip is sent as Ogg.
    const bool wav = incident->clip.size() > 4 && incident->clip.compare(incident->clip.size() - 4, 4, ".wav") == 0;
    // Unlike the JSON answers, a clip may be kept for an hour, by the browser only.
    res.set_header("Cache-Control", "private, max-age=3600");
    res.set_content(body, wav ? "audio/wav" : "audio/ogg");
  });

  s.Get("/metrics", [this](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    // Each scrape gathers cameras, MQTT state and CPU time afresh.
    res.set_content(metricsText(m_history.cameras(), m_history.mqtt(), cpuSeconds()),
                    "text/plain; version=0.0.4; charset=utf-8");
  });
}

std::string WebServer::start() {
  // Without a token the loopback Host check is all that keeps the API local, so any wider bind
  // address needs one.
  if (!isLoopbackAddress(m_settings.address) && m_settings.token.empty()) {
    return "http: " + m_settings.address + " is reachable beyond this machine; it needs a token";
  }
  m_server = std::make_unique<httplib::Server>();
  // The server calls new_task_queue to make its queue of work; it gets a pool of kServerThreads.
  m_server->new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  m_server->set_payload_max_length(kMaxRequestBytes);
  m_server->set_read_timeout(kSocketTimeoutSeconds, 0);
  m_server->set_write_timeout(kSocketTimeoutSeconds, 0);
  // A browser keeps a connection per clip player: idle ones must not hold
  // the pool's threads for long.
  m_server->set_keep_alive_timeout(1);
  routes();
  // Port 0 lets the system pick a free port; bind_to_any_port returns it, or a negative value on
  // failure.
  if (m_settings.port == 0) {
    m_port = m_server->bind_to_any_port(m_settings.address);
  } else {
    // bind_to_port reports only success, so the configured port is recorded on success and -1
    // otherwise.
    m_port = m_server->bind_to_port(m_settings.address, m_settings.port) ? m_settings.port : -1;
  }
  if (m_port <= 0) {
    // Dropped here so that stop() and the destructor find no server to stop.
    m_server.reset();
    return "http: cannot listen on " + m_settings.address + ":" + std::to_string(m_settings.port);
  }
  // listen_after_bind blocks on m_thread until stop(); the poll that follows checks every
  // millisecond for at most 10000 tries, about ten seconds.
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  // stop() only stops a server that is running: wait until it is, so a
  // stop right after start cannot be missed.
  for (int i = 0; i < 10000 && !m_server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return "";
}

void WebServer::stop() {
  // stop() makes listen_after_bind return on m_thread, which is then joined; the reset waits for
  // the join so the server outlives the thread's use of it.
  if (m_server) m_server->stop();
  if (m_thread.joinable()) m_thread.join();
  // With m_server empty and the thread joined, a second call, such as the destructor's, does
  // nothing.
  m_server.reset();
}

}  // namespace zq_watch
