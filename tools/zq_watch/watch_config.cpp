#include "watch_config.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "config_reader.h"
#include "number_text.h"

namespace zq_watch {
namespace {

// Config files are small; a larger one is a mistake, not a config.
constexpr std::streamsize kMaxConfigBytes = 4 << 20;
constexpr size_t kMaxCameras = 4096;

// Settings a camera takes from "defaults" unless it gives its own.
const std::set<std::string> kCameraSettings = {"model", "thresholds", "merge_gap", "stall_timeout", "rtsp_transport",
                                               "retry"};

void readCameraSettings(const Reader &r, const YAML::Node &node, const std::string &context, CameraConfig *p_camera) {
  CameraConfig &c = *p_camera;
  if (node["model"]) c.modelFolder = r.text(node["model"], context + ".model");
  if (node["thresholds"]) {
    c.thresholds = r.thresholds(node["thresholds"], context + ".thresholds");
    c.thresholdsAt = r.where(node["thresholds"]);
  }
  if (node["merge_gap"]) c.mergeGap = r.number(node["merge_gap"], context + ".merge_gap", 0, 3600);
  if (node["stall_timeout"]) c.stallSeconds = r.number(node["stall_timeout"], context + ".stall_timeout", 0.5, 3600);
  if (node["rtsp_transport"]) {
    c.rtspTransport = r.text(node["rtsp_transport"], context + ".rtsp_transport");
    if (c.rtspTransport != "tcp" && c.rtspTransport != "udp" && c.rtspTransport != "auto") {
      r.fail(node["rtsp_transport"], context + ".rtsp_transport: expected tcp, udp or auto");
    }
  }
  if (node["retry"]) c.retry = r.retry(node["retry"], context + ".retry", c.retry);
}

void readMqtt(const Reader &r, const YAML::Node &node, MqttConfig *p_mqtt) {
  MqttConfig &m = *p_mqtt;
  r.onlyKeys(node, "mqtt",
             {"host", "port", "client_id", "username", "password", "prefix", "keepalive", "queue", "level_interval",
              "new_events", "discovery", "discovery_prefix", "retry"});
  m.enabled = true;
  if (node["host"]) m.host = r.text(node["host"], "mqtt.host");
  if (node["port"]) m.port = r.integer(node["port"], "mqtt.port", 1, 65535);
  if (node["client_id"]) m.clientId = r.text(node["client_id"], "mqtt.client_id");
  if (node["username"]) m.username = r.text(node["username"], "mqtt.username");
  if (node["password"]) m.password = r.text(node["password"], "mqtt.password");
  if (node["prefix"]) {
    m.prefix = r.text(node["prefix"], "mqtt.prefix");
    if (m.prefix.empty() || m.prefix.find_first_of("#+") != std::string::npos || m.prefix.back() == '/') {
      r.fail(node["prefix"], "mqtt.prefix: expected a topic without '#', '+' or a trailing '/'");
    }
  }
  if (node["keepalive"]) m.keepalive = r.integer(node["keepalive"], "mqtt.keepalive", 5, 3600);
  if (node["queue"]) m.queueLimit = static_cast<size_t>(r.integer(node["queue"], "mqtt.queue", 1, 1000000));
  if (node["level_interval"]) m.levelInterval = r.number(node["level_interval"], "mqtt.level_interval", 0, 86400);
  if (m.levelInterval > 0 && m.levelInterval < 0.1) r.fail(node["level_interval"], "mqtt.level_interval: use 0 (off) or at least 0.1 s");
  if (node["new_events"]) m.newEvents = r.flag(node["new_events"], "mqtt.new_events");
  if (node["discovery"]) m.discovery = r.flag(node["discovery"], "mqtt.discovery");
  if (node["discovery_prefix"]) m.discoveryPrefix = r.text(node["discovery_prefix"], "mqtt.discovery_prefix");
  if (node["retry"]) m.retry = r.retry(node["retry"], "mqtt.retry", m.retry);
}

}  // namespace

bool isValidCameraName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

WatchConfig parseConfig(const std::string &text, const std::string &path) {
  const Reader r(path);
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::ParserException &e) {
    throw ConfigError(r.where(e.mark) + ": " + e.msg);
  }
  WatchConfig config;
  config.path = path;
  if (!root.IsMap()) throw ConfigError(r.where(root) + ": expected a mapping with 'cameras' (and 'mqtt', 'defaults')");
  std::set<std::string> top = {"mqtt", "defaults", "cameras", "stdout"};
  top.insert(historyKeys().begin(), historyKeys().end());
  r.onlyKeys(root, "the file", top);
  readHistoryConfig(r, root, path, &config.history);
  if (root["mqtt"]) readMqtt(r, root["mqtt"], &config.mqtt);
  if (root["stdout"]) config.stdoutRecords = r.flag(root["stdout"], "stdout");

  CameraConfig defaults;
  if (root["defaults"]) {
    r.onlyKeys(root["defaults"], "defaults", kCameraSettings);
    readCameraSettings(r, root["defaults"], "defaults", &defaults);
  }
  const YAML::Node cameras = root["cameras"];
  if (!cameras) throw ConfigError(r.where(root) + ": no 'cameras' list");
  if (!cameras.IsSequence() || cameras.size() == 0) r.fail(cameras, "cameras: expected a list of at least one camera");
  if (cameras.size() > kMaxCameras) r.fail(cameras, "cameras: more than " + std::to_string(kMaxCameras) + " cameras");
  std::set<std::string> names;
  std::string stdin_camera;  // the camera that reads standard input ("-")
  for (size_t i = 0; i < cameras.size(); ++i) {
    const YAML::Node node = cameras[i];
    const std::string context = "cameras[" + std::to_string(i) + "]";
    std::set<std::string> known = kCameraSettings;
    known.insert({"name", "url"});
    r.onlyKeys(node, context, known);
    CameraConfig camera = defaults;
    if (!node["name"]) r.fail(node, context + ": no 'name'");
    camera.name = r.text(node["name"], context + ".name");
    if (!isValidCameraName(camera.name)) {
      r.fail(node["name"], context + ".name: '" + camera.name +
                               "' is not 1 to 64 letters, digits, '_' or '-' (it becomes an MQTT topic level)");
    }
    if (!names.insert(camera.name).second) r.fail(node["name"], context + ".name: '" + camera.name + "' is used twice");
    if (!node["url"]) r.fail(node, context + ": no 'url'");
    camera.url = r.text(node["url"], context + ".url");
    if (camera.url.empty()) r.fail(node["url"], context + ".url: empty");
    // Two readers of one pipe would each get part of the audio.
    if (camera.url == "-" && !stdin_camera.empty()) {
      r.fail(node["url"], context + ".url: standard input already feeds camera '" + stdin_camera + "'");
    }
    if (camera.url == "-") stdin_camera = camera.name;
    readCameraSettings(r, node, context, &camera);
    config.cameras.push_back(std::move(camera));
  }
  if (!config.mqtt.enabled && !config.stdoutRecords) {
    throw ConfigError(path + ": 'stdout: false' without an 'mqtt' section leaves nowhere to report to");
  }
  return config;
}

WatchConfig loadConfig(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError(path + ": cannot be read");
  std::string text;
  text.resize(static_cast<size_t>(kMaxConfigBytes) + 1);
  in.read(&text[0], kMaxConfigBytes + 1);
  if (in.bad()) throw ConfigError(path + ": cannot be read");
  if (in.gcount() > kMaxConfigBytes) throw ConfigError(path + ": larger than 4 MiB; not a configuration");
  text.resize(static_cast<size_t>(in.gcount()));
  return parseConfig(text, path);
}

}  // namespace zq_watch
