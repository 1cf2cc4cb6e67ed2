// The history end to end without cameras: incidents through the hooks the
// analysis and the reporter call, their clips and stored records, and the
// web server answering while cameras report (for the TSan stage too).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "history/history.h"
#include "history/web_server.h"
#include "history_test_support.h"

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kFrame = 640;

HistoryConfig configIn(const std::string &folder) {
  HistoryConfig config;
  config.stateFolder = folder;
  config.clips.preRoll = 1;
  config.clips.postRoll = 0.5;
  config.http.enabled = true;
  config.http.port = 0;
  return config;
}

// A camera as its analysis drives the history: frames, then incidents.
class FakeCamera {
 public:
  FakeCamera(History &history, const std::string &name) : m_history(history), m_name(name) {
    history.attach(name, kRate, kFrame, &m_output);
  }
  void frames(int count) {
    std::vector<int16_t> frame(kFrame, 1000);
    for (int i = 0; i < count; ++i) m_output.frame(m_next++, frame.data());
  }
  IncidentNote incident(int64_t id, int32_t state, const char *label, int64_t start, int64_t end,
                        const std::string &reason = "") {
    return m_history.incident(m_name, makeIncident(id, state, label, start, end), reason);
  }
  void close() { m_output.closed(); }
  int64_t next() const { return m_next; }

 private:
  History &m_history;
  std::string m_name;
  AnalysisOutput m_output;
  int64_t m_next = 0;
};

TEST(History, NumbersAfterTheStoredOnesCutsClipsAndStoresEndedIncidents) {
  TempFolder folder;
  std::string clip;
  {
    History history(configIn(folder.path()));
    FakeCamera cam(history, "cam_a");
    cam.frames(100);
    const IncidentNote opened = cam.incident(1, ZQ_EVENTS_STATE_OPENED, "alarm", 80, 81);
    EXPECT_EQ(opened.id, 1);
    EXPECT_THAT(opened.clip, testing::EndsWith("/1-alarm.ogg"));
    EXPECT_THAT(opened.clip, testing::StartsWith(folder.path() + "/clips/cam_a/"));
    EXPECT_TRUE(history.store().query(EventQuery{}).empty()) << "an open incident is not stored";
    cam.frames(20);
    const IncidentNote ended = cam.incident(1, ZQ_EVENTS_STATE_ENDED, "alarm", 80, 110);
    EXPECT_EQ(ended.id, 1);
    EXPECT_EQ(ended.clip, opened.clip);
    history.flushClips();
    EXPECT_FALSE(fs::exists(ended.clip)) << "written before its post-roll";
    cam.frames(13);
    history.flushClips();
    EXPECT_TRUE(fs::exists(ended.clip));
    clip = ended.clip;
    // A loud incident cut short by a lost source: stored with its reason, clip at once.
    cam.incident(2, ZQ_EVENTS_STATE_OPENED, "", 125, 126);
    const IncidentNote lost = cam.incident(2, ZQ_EVENTS_STATE_ENDED, "", 125, 133, "source lost");
    EXPECT_EQ(lost.id, 2);
    history.flushClips();
    EXPECT_TRUE(fs::exists(lost.clip));
    cam.close();
    const std::vector<StoredIncident> stored = history.store().query(EventQuery{});
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].reason, "source lost");
    EXPECT_EQ(stored[0].kind, "loud");
    EXPECT_EQ(stored[1].label, "alarm");
    EXPECT_NEAR(stored[1].end - stored[1].start, 30 * 0.04, 0.05);
    for (const char *name : {"clips", "events.sqlite"}) {
      const fs::perms perms = fs::status(folder / name).permissions();
      EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << name << " is not private";
    }
    const std::vector<CameraState> cameras = history.cameras();
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].incidents.at("alarm"), 1);
    EXPECT_EQ(cameras[0].incidents.at("loud"), 1);
    EXPECT_NEAR(cameras[0].audioSeconds, 133 * 0.04, 1e-9);
  }
  // A partial clip of a run that died is swept on start; ids go on.
  const std::string partial = (fs::path(clip).parent_path() / ".9-x.ogg.part").string();
  std::ofstream(partial) << "half a clip";
  History again(configIn(folder.path()));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(clip));
  FakeCamera cam(again, "cam_b");
  cam.frames(10);
  EXPECT_EQ(cam.incident(1, ZQ_EVENTS_STATE_OPENED, "", 5, 6).id, 3);
}

TEST(History, CountsReconnectsAndShowsWhatIsOpen) {
  TempFolder folder;
  History history(configIn(folder.path()));
  FakeCamera cam(history, "cam_a");
  history.status("cam_a", "online", "");
  history.status("cam_a", "offline", "no data for 4.0 s");
  EXPECT_EQ(history.cameras()[0].reason, "no data for 4.0 s");
  history.status("cam_a", "online", "");
  history.status("cam_a", "online", "");
  cam.frames(30);
  cam.incident(1, ZQ_EVENTS_STATE_OPENED, "siren", 10, 11);
  const CameraState state = history.cameras()[0];
  EXPECT_EQ(state.reconnects, 1);
  EXPECT_EQ(state.status, "online");
  EXPECT_EQ(state.open, std::vector<std::string>{"siren"});
  EXPECT_GT(state.levelDbfs, -40);
  // Removed by a reload: no longer listed; back again, it starts afresh.
  history.forget("cam_a");
  EXPECT_TRUE(history.cameras().empty());
  history.status("cam_a", "online", "");
  EXPECT_EQ(history.cameras().at(0).reconnects, 0);
}

class WebServerTest : public testing::Test {
 protected:
  httplib::Result get(const std::string &path, const httplib::Headers &headers = {}) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(30, 0);
    return client.Get(path.c_str(), headers);
  }
  void start(HistoryConfig config) {
    m_history = std::make_unique<History>(config);
    m_server = std::make_unique<WebServer>(config.http, *m_history, ZQ_WATCH_PAGE_DIR);
    ASSERT_EQ(m_server->start(), "");
    m_port = m_server->port();
    ASSERT_GT(m_port, 0);
  }
  TempFolder m_folder;
  std::unique_ptr<History> m_history;
  std::unique_ptr<WebServer> m_server;
  int m_port = 0;
};

TEST_F(WebServerTest, ServesThePageTheApiClipsAndMetrics) {
  start(configIn(m_folder.path()));
  FakeCamera cam(*m_history, "cam_a");
  m_history->status("cam_a", "online", "");
  cam.frames(100);
  cam.incident(1, ZQ_EVENTS_STATE_OPENED, "alarm", 60, 61);
  cam.incident(1, ZQ_EVENTS_STATE_ENDED, "alarm", 60, 90, "shutdown");
  cam.incident(2, ZQ_EVENTS_STATE_OPENED, "", 95, 96);
  cam.incident(2, ZQ_EVENTS_STATE_ENDED, "", 95, 99, "shutdown");
  m_history->flushClips();

  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  for (const Case &c : {
           Case{"/", 200, "<title>zq-watch</title>"},
           Case{"/app.js", 200, "/api/events"},
           Case{"/api/cameras", 200, "\"name\":\"cam_a\",\"status\":\"online\""},
           Case{"/api/events", 200, "\"id\":2"},
           Case{"/api/events?label=alarm", 200, "\"clip_url\":\"/api/events/1/clip\""},
           Case{"/api/events?label=dog", 200, "{\"events\":[]}"},
           Case{"/api/events?camera=cam_b", 200, "{\"events\":[]}"},
           Case{"/api/events?since=2000-01-01T00:00:00Z", 200, "\"id\":1"},
           Case{"/api/events?since=4000000000", 200, "{\"events\":[]}"},
           Case{"/api/events?since=soon", 400, "since:"},
           Case{"/api/events?limit=0", 400, "limit:"},
           Case{"/api/events?limit=1", 200, "\"id\":2"},
           Case{"/api/events/1/clip", 200, "OggS"},
           Case{"/api/events/77/clip", 404, "no incident 77"},
           Case{"/api/events/99999999999999999999/clip", 404, ""},
           Case{"/api/../../etc/passwd", 404, ""},
           Case{"/events.sqlite", 404, ""},
           Case{"/metrics", 200, "zq_watch_incidents_total{camera=\"cam_a\",label=\"alarm\"} 1\n"},
       }) {
    SCOPED_TRACE(c.path);
    const httplib::Result res = get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_THAT(res->body, testing::HasSubstr(c.contains));
  }
  EXPECT_THAT(get("/api/events?limit=1")->body, testing::Not(testing::HasSubstr("\"id\":1")));
  EXPECT_EQ(get("/api/events/1/clip")->get_header_value("Content-Type"), "audio/ogg");
  // A page elsewhere that points its own host name at 127.0.0.1 is refused.
  const httplib::Result rebound = get("/api/events", {{"Host", "attacker.example:80"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  httplib::Client client("127.0.0.1", m_port);
  EXPECT_EQ(client.Post("/api/events", "x", "text/plain")->status, 405);
}

TEST_F(WebServerTest, ATokenGuardsTheApiAndABroadAddressNeedsOne) {
  HistoryConfig config = configIn(m_folder.path());
  config.http.token = "0123456789abcdef-secret";
  start(config);
  struct Case {
    std::string path;
    httplib::Headers headers;
    int status;
  };
  for (const Case &c : {Case{"/api/cameras", {}, 401}, Case{"/metrics", {}, 401}, Case{"/api/events/1/clip", {}, 401},
                        Case{"/api/cameras?token=wrong", {}, 401},
                        Case{"/api/cameras", {{"Authorization", "Bearer 0123456789abcdef-secreT"}}, 401},
                        Case{"/api/cameras", {{"Authorization", "Bearer 0123456789abcdef-secret"}}, 200},
                        Case{"/api/cameras?token=0123456789abcdef-secret", {}, 200},
                        Case{"/metrics", {{"Authorization", "Bearer 0123456789abcdef-secret"}}, 200},
                        Case{"/", {}, 200}}) {
    const httplib::Result res = get(c.path, c.headers);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
  }
  HttpSettings open;
  open.address = "::";  // every address
  open.port = 0;
  WebServer refused(open, *m_history, ZQ_WATCH_PAGE_DIR);
  EXPECT_THAT(refused.start(), testing::HasSubstr("needs a token"));
}

TEST_F(WebServerTest, AnswersWhileCamerasReport) {
  start(configIn(m_folder.path()));
  std::atomic<bool> done{false};
  std::vector<std::thread> cameras;
  for (int k = 0; k < 2; ++k) {
    cameras.emplace_back([this, k, &done] {
      FakeCamera cam(*m_history, "cam_" + std::to_string(k));
      for (int64_t id = 1; id <= 15; ++id) {
        m_history->status("cam_" + std::to_string(k), id % 2 ? "online" : "offline", "");
        cam.frames(30);
        cam.incident(id, ZQ_EVENTS_STATE_OPENED, id % 3 ? "alarm" : "", cam.next() - 20, cam.next() - 19);
        cam.frames(5);
        cam.incident(id, ZQ_EVENTS_STATE_ENDED, id % 3 ? "alarm" : "", cam.next() - 25, cam.next() - 2);
      }
      cam.frames(40);
      cam.close();
      done = k == 1 ? true : done.load();
    });
  }
  std::vector<std::thread> readers;
  std::atomic<int> answered{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([this, &answered] {
      for (int i = 0; i < 20; ++i) {
        for (const char *path : {"/api/cameras", "/api/events?label=alarm", "/metrics"}) {
          const httplib::Result res = get(path);
          if (res && res->status == 200) ++answered;
        }
      }
    });
  }
  for (auto &t : cameras) t.join();
  for (auto &t : readers) t.join();
  EXPECT_EQ(answered.load(), 3 * 20 * 3);
  EventQuery all;
  all.limit = 1000;
  const std::vector<StoredIncident> stored = m_history->store().query(all);
  EXPECT_EQ(stored.size(), 30u);
  std::set<int64_t> unique;
  for (const StoredIncident &s : stored) unique.insert(s.id);
  EXPECT_EQ(unique.size(), 30u) << "ids shared between cameras";
  m_history->flushClips();
  for (const StoredIncident &s : stored) EXPECT_TRUE(fs::exists(s.clip)) << s.clip;
  m_server->stop();
  m_server->stop();
}

}  // namespace
}  // namespace zq_watch
