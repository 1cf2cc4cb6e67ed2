// zq-watch's configuration: a usable file gives every camera the defaults it
// does not override; a bad one is refused naming the file, line and column
// and what is wrong, before anything starts. And the retry schedule.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "backoff.h"
#include "config_refusal.h"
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
  EXPECT_EQ(garden.thresholds, "");
  ASSERT_EQ(garden.thresholdEntries.size(), 2u);
  EXPECT_EQ(garden.thresholdEntries[0].label, "dog_bark");
  EXPECT_EQ(garden.thresholdEntries[0].value, 0.7);
  EXPECT_EQ(garden.thresholdEntries[0].at, "site.yaml:18:18");
  EXPECT_EQ(garden.thresholdEntries[1].label, "3");
  EXPECT_EQ(garden.thresholdEntries[1].value, 0.8);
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
      {"mqtt: {host: h, port: 70000}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:23", "mqtt.port: 70000 is outside"},
      {"mqtt: {host: h, port: 18.5}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:23", "whole number"},
      {"mqtt: {host: h, prefix: 'zq/#'}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:25", "mqtt.prefix"},
      {"mqtt: {host: h, new_events: perhaps}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:29", "true or false"},
      {"mqtt: {host: h, level_interval: 0.01}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:33", "at least 0.1 s"},
      {"mqtt: {host: h, queue: 0}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:24", "mqtt.queue"},
      {"stdout: false\ncameras:\n  - {name: a, url: x}\n", "bad.yaml", "nowhere to report"},
      // A key given twice: yaml-cpp kept one silently, dropping a camera list.
      {"cameras:\n  - {name: a, url: x}\ncameras:\n  - {name: b, url: y}\n", "bad.yaml:3:1",
       "'cameras' is given twice in one mapping (first at line 1)"},
      {"cameras:\n  - name: a\n    url: x\n    url: y\n", "bad.yaml:4:5", "'url' is given twice"},
      {"mqtt: {host: h, host: i}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:17", "'host' is given twice"},
      // Topics every message is built on.
      {"mqtt: {host: h, prefix: \"zq\\0x\"}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:25", "NUL"},
      {"mqtt: {host: h, prefix: 'zq/+/x'}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:25", "wildcard"},
      {"mqtt: {host: h, prefix: '$SYS'}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:25", "starts with '$'"},
      {"mqtt: {host: h, discovery_prefix: \"ha\\0\"}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:35", "NUL"},
      {"mqtt: {host: h, discovery_prefix: 'home/#'}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:35",
       "mqtt.discovery_prefix: 'home/#' holds an MQTT wildcard"},
      {"mqtt: {host: h, discovery_prefix: ''}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:35", "is empty"},
      {"mqtt: {host: h, client_id: \"zq\\0a\"}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:28", "without NUL"},
      {"mqtt: {host: h, client_id: ''}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:28", "mqtt.client_id"},
      // The broker's host is required; secrets and TLS are checked.
      {"mqtt: {port: 1883}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:7", "no 'host'"},
      {"mqtt: {host: h, username: u, password: p, password_env: P}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:7",
       "one of password"},
      {"mqtt: {host: h, username: u, password_env: ZQ_WATCH_TEST_UNSET}\ncameras:\n  - {name: a, url: x}\n",
       "bad.yaml:1:44", "'ZQ_WATCH_TEST_UNSET' is not set"},
      {"mqtt: {host: h, username: u, password_file: /no/such/secret}\ncameras:\n  - {name: a, url: x}\n",
       "bad.yaml:1:45", "cannot be read"},
      {"mqtt: {host: h, password: p}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:7", "without a username"},
      {"mqtt: {host: h, tls: {cert_file: /etc/hostname}}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:22",
       "needs ca_file"},
      {"mqtt: {host: h, tls: {ca_file: /no/ca.pem}}\ncameras:\n  - {name: a, url: x}\n", "bad.yaml:1:32",
       "is not a readable file"},
      {"mqtt: {host: h, tls: {ca_file: /etc/hostname, cert_file: /etc/hostname}}\ncameras:\n  - {name: a, url: x}\n",
       "bad.yaml:1:22", "go together"},
      // Sources zq-watch cannot open are refused before they retry for ever.
      {"cameras:\n  - {name: a, url: 'rstp://cam/live'}\n", "bad.yaml:2:20", "unknown scheme 'rstp://'"},
      {"cameras:\n  - {name: a, url: 'ftp://u:secret@cam/a.wav'}\n", "bad.yaml:2:20", "ftp://u:***@cam/a.wav"},
      {"cameras:\n  - {name: a, url: 'file:///dev/null'}\n", "bad.yaml:2:20", "not a regular file"},
      {"cameras:\n  - {name: a, url: /tmp}\n", "bad.yaml:2:20", "'/tmp' is not a regular file"},
      // Labels and loud.
      {"cameras:\n  - {name: a, url: x, labels: alarm}\n", "bad.yaml:2:31", "expected a list of class labels"},
      {"cameras:\n  - {name: a, url: x, loud: sometimes}\n", "bad.yaml:2:29", "true or false"},
      // The mapping form: names are keys.
      {"cameras:\n  front: {url: x, name: f}\n", "bad.yaml:2:19", "unknown setting 'name'"},
      {"cameras:\n  'front door': {url: x}\n", "bad.yaml:2:3", "not 1 to 64 letters"},
      {"cameras:\n  front:\n    url: x\n    ffmpeg: {inputs: [{path: 'rtsp://c/1'}]}\n", "bad.yaml:4:13", "not both"},
      {"cameras:\n  front: {ffmpeg: {inputs: []}}\n", "bad.yaml:2:28", "expected a list of inputs"},
      {"cameras:\n  front: {ffmpeg: {inputs: [{roles: [audio]}]}}\n", "bad.yaml:2:29", "without 'path'"},
      {"cameras:\n  front: {ffmpeg: {inputs: [{path: a}, {path: b}]}}\n", "bad.yaml:2:28", "none has the role 'audio'"},
      {"cameras:\n  front: {ffmpeg: {inputs: [{path: 'rstp://c/1', roles: [audio]}]}}\n", "bad.yaml:2:36",
       "unknown scheme"},
      {"cameras:\n  front: {ffmpeg: {inputs: [{path: a}]}, detect: {width: 1280}}\n", "bad.yaml:2:42",
       "unknown setting 'detect'"},
      {"cameras: {}\n", "bad.yaml:1:10", "or a mapping of names"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.yaml);
    expectRefused([&] { parseConfig(c.yaml, "bad.yaml"); }, c.where, c.what);
  }
}

TEST(WatchConfig, FrigateStyleMappingOfNamesToSettings) {
  const WatchConfig config = parseConfig(R"(defaults: {merge_gap: 2}
cameras:
  front_door:
    url: rtsp://camera.example/1
    labels: [alarm, glass_breaking]
    loud: false
  garden: {url: /recordings/garden.wav, loop: true}
  driveway:
    ffmpeg:
      hwaccel_args: preset-vaapi
      inputs:
        - path: rtsp://user:pass@192.0.2.7:554/main
          roles: [detect, record]
        - path: rtsp://user:pass@192.0.2.7:554/sub
          roles: [audio]
)",
                                         "frigate.yaml");
  ASSERT_EQ(config.cameras.size(), 3u);
  EXPECT_EQ(config.cameras[2].name, "driveway");
  EXPECT_EQ(config.cameras[2].url, "rtsp://user:pass@192.0.2.7:554/sub") << "the input with the role audio";
  EXPECT_EQ(config.cameras[0].name, "front_door");
  EXPECT_EQ(config.cameras[0].labels, (std::vector<std::string>{"alarm", "glass_breaking"}));
  EXPECT_EQ(config.cameras[0].labelsAt, "frigate.yaml:5:13");
  EXPECT_FALSE(config.cameras[0].loud);
  EXPECT_FALSE(config.cameras[0].loop);
  EXPECT_EQ(config.cameras[1].name, "garden");
  EXPECT_EQ(config.cameras[1].mergeGap, 2);
  EXPECT_TRUE(config.cameras[1].loud);
  EXPECT_TRUE(config.cameras[1].loop);
  EXPECT_TRUE(config.cameras[1].labels.empty());
}

TEST(WatchConfig, SecretsComeFromTheEnvironmentOrAFile) {
  const std::string secret = std::string(ZQ_BUILD_DIR) + "/tests/zq_watch_secret.txt";
  std::ofstream(secret) << "from-file\nignored\n";
  setenv("ZQ_WATCH_TEST_SECRET", "from-env", 1);
  const WatchConfig a = parseConfig("mqtt: {host: broker, username: u, password_file: " + secret +
                                        ", tls: {ca_file: " + secret + "}}\ncameras:\n  - {name: a, url: x}\n",
                                    "s.yaml");
  EXPECT_EQ(a.mqtt.password, "from-file");
  EXPECT_EQ(a.mqtt.tls.caFile, secret);
  const WatchConfig b =
      parseConfig("mqtt: {host: broker, username: u, password_env: ZQ_WATCH_TEST_SECRET}\ncameras:\n  - {name: a, url: x}\n",
                  "s.yaml");
  EXPECT_EQ(b.mqtt.password, "from-env");
  EXPECT_FALSE(b.mqtt.tls.enabled());
  std::remove(secret.c_str());
}

TEST(WatchConfig, AliasBombsAreRefusedBeforeTheyGrow) {
  // Ten levels of ten aliases each: 10^10 nodes once expanded, a few hundred
  // bytes as text.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 10; ++level) {
    const std::string prev = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  text += "cameras:\n  - {name: a, url: x}\n";
  try {
    parseConfig(text, "bomb.yaml");
    ADD_FAILURE() << "accepted";
  } catch (const ConfigError &e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("bomb.yaml:", 0), 0u) << message;
    EXPECT_NE(message.find("once its aliases are expanded"), std::string::npos) << message;
  }
  // One long scalar used many times weighs its length each time.
  std::string wide = "s: &s '" + std::string(1 << 20, 'x') + "'\nt: [";
  for (int k = 0; k < 40; ++k) wide += (k ? ", " : "") + std::string("*s");
  wide += "]\ncameras:\n  - {name: a, url: x}\n";
  EXPECT_THROW(parseConfig(wide, "wide.yaml"), ConfigError);
  // Aliases of ordinary size are fine.
  const WatchConfig config = parseConfig(
      "defaults: &d {merge_gap: 2}\ncameras:\n  - {name: a, url: x}\n", "ok.yaml");
  EXPECT_EQ(config.cameras[0].mergeGap, 2);
}

TEST(WatchConfig, UrlsLoseTheirPasswordInMessages) {
  EXPECT_EQ(redactUrl("rtsp://admin:hunter2@192.0.2.5:554/stream1"), "rtsp://admin:***@192.0.2.5:554/stream1");
  EXPECT_EQ(redactUrl("rtsp://admin@192.0.2.5/s"), "rtsp://admin@192.0.2.5/s");
  EXPECT_EQ(redactUrl("http://cam/a@b"), "http://cam/a@b");
  EXPECT_EQ(redactUrl("/recordings/a:b@c.wav"), "/recordings/a:b@c.wav");
  EXPECT_EQ(redactUrl("rtsp://u:p:q@host/"), "rtsp://u:***@host/");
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
