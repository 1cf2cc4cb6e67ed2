// zq-watch's web page, JSON API and /metrics over HTTP (cpp-httplib, a
// small thread pool of its own). Binds 127.0.0.1 by default; with a token
// set, every API and metrics request must carry it ("Authorization: Bearer
// TOKEN" or "?token=TOKEN"); without one, only requests addressed to the
// loopback name are answered, so a web page elsewhere cannot reach the API
// by pointing a host name at 127.0.0.1.
//
//   GET /                       the page (static files from the install)
//   GET /api/cameras            cameras with status, reconnects and level
//   GET /api/events?camera=&label=&since=&until=&limit=
//                               stored incidents, newest first
//   GET /api/events/ID/clip     the incident's clip (Ogg Opus or WAV)
//   GET /metrics                Prometheus' text format
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_WEB_SERVER_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_WEB_SERVER_H_

#include <memory>
#include <string>
#include <thread>

#include "history.h"
#include "history_config.h"

namespace httplib {
class Server;
}

namespace zq_watch {

// The folder of the page's files: "../share/zq-watch/web" beside the
// executable's folder (the install, or the build tree), else the install
// folder the build was configured for.
std::string webAssetsFolder();

class WebServer {
 public:
  // history must outlive the server.
  WebServer(const HttpSettings &settings, History &history, std::string assets_folder);
  // Stops and joins.
  ~WebServer();
  WebServer(const WebServer &) = delete;
  WebServer &operator=(const WebServer &) = delete;

  // Binds (refusing an address beyond loopback without a token) and serves
  // on a thread of its own. Returns "" or why it cannot.
  std::string start();
  // The bound port (the one picked when settings asked for 0).
  int port() const { return m_port; }
  // Stops serving and joins; idempotent.
  void stop();

 private:
  void routes();

  HttpSettings m_settings;
  History &m_history;
  std::string m_assets;
  std::unique_ptr<httplib::Server> m_server;
  std::thread m_thread;
  int m_port = 0;
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_WEB_SERVER_H_
