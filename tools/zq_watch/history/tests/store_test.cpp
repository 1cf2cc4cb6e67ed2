// The event store, the history's settings, and the API's texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "history/event_store.h"
#include "history/history_json.h"
#include "history_test_support.h"
#include "watch_config.h"

namespace zq_watch {
namespace {

StoredIncident incident(int64_t id, const std::string &camera, const std::string &label, double start) {
  StoredIncident r;
  r.id = id;
  r.camera = camera;
  r.label = label;
  r.kind = label.empty() ? "loud" : "classified";
  r.start = start;
  r.end = start + 2;
  r.peakConfidence = label.empty() ? 0 : 0.97;
  r.peakDbfs = -10;
  r.clip = "/state/clips/" + camera + "/" + std::to_string(id) + ".ogg";
  return r;
}

std::vector<int64_t> ids(const std::vector<StoredIncident> &rows) {
  std::vector<int64_t> out;
  for (const StoredIncident &r : rows) out.push_back(r.id);
  return out;
}

TEST(EventStore, AnswersFiltersNewestFirst) {
  TempFolder folder;
  EventStore store(folder / "events.sqlite", RetentionSettings{});
  const double t0 = 1.8e9;
  ASSERT_EQ(store.add(incident(1, "cam_a", "alarm", t0), t0), "");
  ASSERT_EQ(store.add(incident(2, "cam_b", "", t0 + 10), t0), "");
  ASSERT_EQ(store.add(incident(3, "cam_a", "", t0 + 20), t0), "");
  ASSERT_EQ(store.add(incident(4, "cam_b", "alarm", t0 + 30), t0), "");
  ASSERT_EQ(store.add(incident(5, "cam_a", "speech", t0 + 40), t0), "");
  struct Case {
    const char *what;
    EventQuery query;
    std::vector<int64_t> expected;
  };
  auto q = [](std::string camera, std::string label, double since, int limit) {
    EventQuery query;
    query.camera = camera;
    query.label = label;
    query.since = since;
    query.limit = limit;
    return query;
  };
  const double all = -1e300;
  for (const Case &c : {Case{"everything", q("", "", all, 100), {5, 4, 3, 2, 1}},
                        Case{"one camera", q("cam_a", "", all, 100), {5, 3, 1}},
                        Case{"one label", q("", "alarm", all, 100), {4, 1}},
                        Case{"loud sounds", q("", "loud", all, 100), {3, 2}},
                        Case{"camera and label", q("cam_b", "alarm", all, 100), {4}},
                        Case{"ending since", q("", "", t0 + 21, 100), {5, 4, 3}},
                        Case{"a limit", q("", "", all, 2), {5, 4}},
                        Case{"an unknown camera", q("cam_z", "", all, 100), {}},
                        Case{"a camera name that is SQL", q("' OR 1=1 --", "", all, 100), {}}}) {
    EXPECT_EQ(ids(store.query(c.query)), c.expected) << c.what;
  }
  EventQuery until;
  until.until = t0 + 15;
  EXPECT_EQ(ids(store.query(until)), (std::vector<int64_t>{2, 1}));
  const std::optional<StoredIncident> found = store.find(4);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->camera, "cam_b");
  EXPECT_EQ(found->label, "alarm");
  EXPECT_EQ(found->clip, "/state/clips/cam_b/4.ogg");
  EXPECT_FALSE(store.find(99));
}

TEST(EventStore, KeepsIncidentsAcrossReopeningAndNumbersAfterThem) {
  TempFolder folder;
  {
    EventStore store(folder / "events.sqlite", RetentionSettings{});
    EXPECT_EQ(store.maxId(), 0);
    ASSERT_EQ(store.add(incident(7, "cam_a", "alarm", 1.8e9), 1.8e9), "");
    ASSERT_EQ(store.add(incident(7, "cam_a", "alarm", 1.8e9), 1.8e9), "") << "the same incident twice";
  }
  EventStore again(folder / "events.sqlite", RetentionSettings{});
  EXPECT_EQ(again.maxId(), 7);
  EXPECT_EQ(again.query(EventQuery{}).size(), 1u);
}

TEST(EventStore, GrowthIsBoundedByAgeAndCount) {
  TempFolder folder;
  RetentionSettings retention;
  retention.maxAgeDays = 1;
  retention.maxEvents = 3;
  EventStore store(folder / "events.sqlite", retention);
  const double now = 1.8e9;
  ASSERT_EQ(store.add(incident(1, "a", "", now - 3 * 86400), now), "");
  EXPECT_EQ(ids(store.query(EventQuery{})), std::vector<int64_t>{}) << "older than the age limit";
  for (int64_t id = 2; id <= 6; ++id) ASSERT_EQ(store.add(incident(id, "a", "", now + id), now), "");
  EXPECT_EQ(ids(store.query(EventQuery{})), (std::vector<int64_t>{6, 5, 4}));
}

TEST(EventStore, RefusesAFileThatIsNotItsDatabase) {
  TempFolder folder;
  std::ofstream(folder / "text.sqlite") << std::string(4096, 'x');
  EXPECT_THROW(EventStore(folder / "text.sqlite", RetentionSettings{}), std::runtime_error);
  {
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((folder / "newer.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  try {
    EventStore store(folder / "newer.sqlite", RetentionSettings{});
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const std::runtime_error &e) {
    EXPECT_THAT(e.what(), testing::HasSubstr("newer"));
  }
  EXPECT_THROW(EventStore(folder / "no/such/folder/events.sqlite", RetentionSettings{}), std::runtime_error);
}

TEST(HistoryConfig, ReadsTheSectionsAndRefusesWhatIsUnsafe) {
  const std::string cameras = "cameras:\n  - {name: a, url: rtsp://127.0.0.1/a}\n";
  struct Case {
    std::string yaml;
    std::string error;  // "" when accepted
  };
  for (const Case &c : {
           Case{"state: /var/lib/zq-watch\nhttp: {port: 8480}\n", ""},
           Case{"state: /s\nhttp: {address: '::1', port: 0}\n", ""},
           Case{"state: /s\nhttp: {address: '::'}\n", "reachable beyond this machine; set http.token"},
           Case{"state: /s\nhttp: {address: 192.0.2.20}\n", "set http.token"},
           Case{"state: /s\nhttp: {address: camera-box.local}\n", "set http.token"},
           Case{"state: /s\nhttp: {address: '::', token: 0123456789abcdef}\n", ""},
           Case{"state: /s\nhttp: {token: short}\n", "at least 16 characters"},
           Case{"state: /s\nhttp: {token: 'with space 0123456789'}\n", "no spaces"},
           Case{"state: /s\nhttp: {port: 70000}\n", "http.port"},
           Case{"http: {port: 8480}\n", "needs a 'state' folder"},
           Case{"clips: {format: wav}\n", "needs a 'state' folder"},
           Case{"state: /s\nclips: {format: mp3}\n", "expected ogg or wav"},
           Case{"state: /s\nclips: {pre_roll: -1}\n", "clips.pre_roll"},
           Case{"state: /s\nclips: {pre_roll: 2, post_roll: 1, max_seconds: 60}\n", ""},
           Case{"state: /s\nclips: false\n", ""},
           Case{"state: /s\nretention: {days: 7, megabytes: 500, events: 1000}\n", ""},
           Case{"state: /s\nretention: {megabytes: 0}\n", "retention.megabytes"},
           Case{"state: /s\nretention: {size: 1}\n", "unknown setting 'size'"},
           Case{"state: ''\n", "state: empty"},
       }) {
    SCOPED_TRACE(c.yaml);
    if (c.error.empty()) {
      EXPECT_NO_THROW(parseConfig(c.yaml + cameras, "/etc/zq-watch/cameras.yaml"));
    } else {
      try {
        parseConfig(c.yaml + cameras, "/etc/zq-watch/cameras.yaml");
        ADD_FAILURE() << "accepted";
      } catch (const ConfigError &e) {
        EXPECT_THAT(e.what(), testing::HasSubstr(c.error));
        EXPECT_THAT(e.what(), testing::StartsWith("/etc/zq-watch/cameras.yaml:"));
      }
    }
  }
  const WatchConfig config = parseConfig("state: state\nclips: {format: wav}\n" + cameras, "/etc/zq-watch/cameras.yaml");
  EXPECT_EQ(config.history.stateFolder, "/etc/zq-watch/state") << "a relative state folder is the config file's";
  EXPECT_EQ(config.history.clips.format, "wav");
  EXPECT_FALSE(config.history.http.enabled);
  EXPECT_EQ(parseConfig(cameras, "c.yaml").history.stateFolder, "");
  // A reload tells when these changed (they take effect at a restart).
  const std::string page = "state: /s\nhttp: {port: 8480}\n";
  EXPECT_TRUE(sameHistorySettings(parseConfig(page + cameras, "c.yaml").history,
                                  parseConfig(page + cameras, "c.yaml").history));
  for (const char *changed : {"state: /t\nhttp: {port: 8480}\n", "state: /s\nhttp: {port: 8481}\n",
                                     "state: /s\nhttp: {port: 8480, token: 0123456789abcdef}\n",
                                     "state: /s\nhttp: {port: 8480}\nclips: {post_roll: 3}\n",
                                     "state: /s\nhttp: {port: 8480}\nretention: {events: 5}\n"}) {
    EXPECT_FALSE(sameHistorySettings(parseConfig(page + cameras, "c.yaml").history,
                                     parseConfig(std::string(changed) + cameras, "c.yaml").history))
        << changed;
  }
}

TEST(HistoryJson, ApiTimesAreSecondsOrUtc) {
  struct Case {
    const char *text;
    bool ok;
    double seconds;
  };
  for (const Case &c : {Case{"1800000000", true, 1.8e9}, Case{"1800000000.5", true, 1800000000.5},
                        Case{"2027-01-15T08:00:00Z", true, 1800000000}, Case{"2027-01-15T08:00:00.250Z", true, 1800000000.25},
                        Case{"2027-01-15T08:00:00", false, 0}, Case{"2027-01-15T08:00:00+01:00", false, 0},
                        Case{"2027-13-15T08:00:00Z", false, 0}, Case{"yesterday", false, 0}, Case{"", false, 0},
                        Case{"nan", false, 0}, Case{"-5", false, 0}, Case{"1e400", false, 0}}) {
    double seconds = 0;
    EXPECT_EQ(parseApiTime(c.text, &seconds), c.ok) << c.text;
    if (c.ok) {
      EXPECT_DOUBLE_EQ(seconds, c.seconds) << c.text;
    }
  }
  EXPECT_EQ(isoTime(1800000000.25), "2027-01-15T08:00:00.250Z");
}

TEST(HistoryJson, MetricsEscapeLabelsAndEventsTellAMissingClip) {
  CameraState camera;
  camera.name = "cam_a";
  camera.incidents["say \"hi\"\\\n"] = 2;
  const std::string text = metricsText({camera}, MqttCounters{}, 1.5);
  EXPECT_THAT(text, testing::HasSubstr("zq_watch_incidents_total{camera=\"cam_a\",label=\"say \\\"hi\\\"\\\\\\n\"} 2\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("mqtt"))) << "MQTT counters without MQTT";
  EXPECT_THAT(metricsText({}, MqttCounters{true, 3, 40, 1}, 0), testing::HasSubstr("zq_watch_mqtt_messages_dropped_total 1\n"));
  StoredIncident gone = incident(3, "cam_a", "alarm", 1.8e9);
  gone.clip = "/no/such/clip.ogg";
  EXPECT_THAT(eventsJson({gone}), testing::HasSubstr("\"clip_url\":null"));
}

}  // namespace
}  // namespace zq_watch
