// zq-watch's configuration: a usable file gives every camera the defaults it
// does not override; a bad one is refused naming the file, line and column
// and what is wrong, before anything starts. And the retry schedule.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backoff.h"
#include "watch_config.h"

namespace zq_watch {
namespace {

TEST(WatchConfig, CamerasInheritDefaultsAndOverrideThem) {
  const WatchConfig config = parseConfig(R"(mqtt:
  host: 127.0.0.1
  port: 1884
  prefix: home/zq
  queue: 50
  level_interval: 5
  new_events: yes
defaults:
  merge_gap: 2.5
  thresholds: 0.9
  retry: {initial: 0.5, max: 8}
cameras:
  - name: front_door
    url: rtsp://camera.example:554/stream1
  - name: garden
    url: /recordings/garden.wav
    merge_gap: 0
    thresholds: {dog_bark: 0.7, 3: 0.8}
    stall_timeout: 3
)",
                                         "site.yaml");
  EXPECT_TRUE(config.mqtt.enabled);
  EXPECT_EQ(config.mqtt.port, 1884);
  EXPECT_EQ(config.mqtt.prefix, "home/zq");
  EXPECT_EQ(config.mqtt.queueLimit, 50u);
  EXPECT_TRUE(config.mqtt.newEvents);
  EXPECT_FALSE(config.mqtt.discovery);
  ASSERT_EQ(config.cameras.size(), 2u);
  const CameraConfig &front = config.cameras[0];
  EXPECT_EQ(front.mergeGap, 2.5);
  EXPECT_EQ(front.thresholds, "0.9");
  EXPECT_EQ(front.retry.initial, 0.5);
  EXPECT_EQ(front.retry.max, 8);
  EXPECT_EQ(front.stallSeconds, 10);
  EXPECT_EQ(front.thresholdsAt, "site.yaml:10:15");
  const CameraConfig &garden = config.cameras[1];
  EXPECT_EQ(garden.mergeGap, 0);
  EXPECT_EQ(garden.thresholds, "dog_bark=0.7,3=0.8");
  EXPECT_EQ(garden.thresholdsAt, "site.yaml:18:17");
  EXPECT_EQ(garden.stallSeconds, 3);
  EXPECT_EQ(garden.retry.max, 8);
}

TEST(WatchConfig, WithoutMqttRecordsGoToStandardOutput) {
  const WatchConfig config = parseConfig("cameras:\n  - {name: a, url: '-'}\n", "c.yaml");
  EXPECT_FALSE(config.mqtt.enabled);
  EXPECT_TRUE(config.stdoutRecords);
}

struct BadCase {
  const char *yaml;
  const char *where;  // expected start of the message
  const char *what;   // expected part of the message
};

TEST(WatchConfig, RefusesBadFilesNamingLineAndProblem) {
  const std::vector<BadCase> cases = {
      {"cameras: [", "bad.yaml:1:", "end of sequence"},
      {"cameras:\n  - name: a\n    url: x\n   bad indent: 1\n", "bad.yaml:4:", ""},
      {"- just a list\n", "bad.yaml:1:1", "expected a mapping"},
      {"mqtt: {host: h}\n", "bad.yaml:1:1", "no 'cameras'"},
      {"cameras: []\n", "bad.yaml:1:10", "at least one camera"},
      {"camera:\n  - {name: a, url: x}\n", "bad.yaml:1:1", "unknown setting 'camera'"},
      {"cameras:\n  - {name: a, url: x, merge-gap: 2}\n", "bad.yaml:2:23", "unknown setting 'merge-gap'"},
      {"cameras:\n  - {url: x}\n", "bad.yaml:2:5", "no 'name'"},
      {"cameras:\n  - {name: a}\n", "bad.yaml:2:5", "no 'url'"},
      {"cameras:\n  - {name: 'front door', url: x}\n", "bad.yaml:2:12", "not 1 to 64 letters"},
      {"cameras:\n  - {name: a/b, url: x}\n", "bad.yaml:2:12", "MQTT topic level"},
      {"cameras:\n  - {name: a, url: x}\n  - {name: a, url: y}\n", "bad.yaml:3:12", "'a' is used twice"},
      {"cameras:\n  - {name: a, url: '-'}\n  - {name: b, url: '-'}\n", "bad.yaml:3:20", "already feeds camera 'a'"},
      {"cameras:\n  - {name: a, url: x, merge_gap: soon}\n", "bad.yaml:2:34", "expected a number, got 'soon'"},
      {"cameras:\n  - {name: a, url: x, merge_gap: -1}\n", "bad.yaml:2:34", "outside [0, 3600]"},
      {"cameras:\n  - {name: a, url: x, merge_gap: .nan}\n", "bad.yaml:2:34", "expected a number"},
      {"cameras:\n  - {name: a, url: x, stall_timeout: 0}\n", "bad.yaml:2:38", "outside"},
      {"cameras:\n  - {name: a, url: [x]}\n", "bad.yaml:2:20", "url: expected a text value"},
      {"cameras:\n  - {name: a, url: x, rtsp_transport: quic}\n", "bad.yaml:2:39", "tcp, udp or auto"},
      {"cameras:\n  - {name: a, url: x, retry: {initial: 9, max: 2}}\n", "bad.yaml:2:30", "max is below initial"},
      {"cameras:\n  - {name: a, url: x, thresholds: [0.5]}\n", "bad.yaml:2:35", "thresholds: expected"},
      {"defaults: {name: a}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:12", "unknown setting 'name'"},
      {"mqtt: {port: 70000}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:14", "mqtt.port: 70000 is outside"},
      {"mqtt: {port: 18.5}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:14", "whole number"},
      {"mqtt: {prefix: 'zq/#'}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:16", "mqtt.prefix"},
      {"mqtt: {new_events: perhaps}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:20", "true or false"},
      {"mqtt: {level_interval: 0.01}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:24", "at least 0.1 s"},
      {"mqtt: {queue: 0}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:15", "mqtt.queue"},
      {"stdout: false\ncameras:\n  - {name: a, url: x}\n", "bad.yaml", "nowhere to report"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      parseConfig(c.yaml, "bad.yaml");
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError &e) {
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.where, 0), 0u) << message;
      EXPECT_NE(message.find(c.what), std::string::npos) << message;
    }
  }
}

TEST(WatchConfig, AFileThatCannotBeAConfigIsRefused) {
  EXPECT_THROW(loadConfig(std::string(ZQ_BUILD_DIR) + "/no/such/config.yaml"), ConfigError);
  EXPECT_THROW(loadConfig(ZQ_BUILD_DIR), ConfigError);  // a folder
  const std::string big = std::string(ZQ_BUILD_DIR) + "/tests/zq_watch_big_config.yaml";
  {
    std::ofstream out(big);
    out << "cameras:\n";
    for (int i = 0; i < 300000; ++i) out << "  - {name: camera_" << i << ", url: x}\n";
  }
  try {
    loadConfig(big);
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError &e) {
    EXPECT_NE(std::string(e.what()).find("larger than 4 MiB"), std::string::npos) << e.what();
  }
}

TEST(Backoff, DoublesUpToTheCapAndStartsOverAfterASuccess) {
  Backoff backoff(0.5, 5);
  std::vector<double> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(backoff.next());
  EXPECT_EQ(waits, (std::vector<double>{0.5, 1, 2, 4, 5, 5}));
  backoff.reset();
  EXPECT_EQ(backoff.next(), 0.5);
}

}  // namespace
}  // namespace zq_watch
