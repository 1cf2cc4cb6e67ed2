/*
 * Turns zq-watch's YAML configuration into a WatchConfig, refusing any bad setting with a
 * ConfigError that names where it sits in the file. loadConfig reads the file under a size cap and
 * passes the text to parseConfig. parseConfig screens the raw text with checkYamlText, builds the
 * tree, then reads the history, mqtt, stdout, defaults and cameras sections through a Reader that
 * does the typed reads and the positioned refusals. Each camera begins as a copy of the defaults
 * and is overwritten by its own keys. A camera in Frigate's ffmpeg form has its URL found by
 * frigateInput. The sameSettings methods compare parsed settings while ignoring file positions, so
 * a moved but unchanged entry compares equal.
 */
#include "watch_config.h"

#include <mosquitto.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "config_reader.h"
#include "zq_events.h"
#include "number_text.h"
#include "yaml_guard.h"

namespace zq_watch {
namespace {

// Config files are small; a larger one is a mistake, not a config.
constexpr std::streamsize kMaxConfigBytes = 4 << 20;
// The largest number of cameras parseConfig accepts in one file.
constexpr size_t kMaxCameras = 4096;

// Settings a camera takes from "defaults" unless it gives its own.
const std::set<std::string> kCameraSettings = {"model",          "thresholds", "merge_gap", "stall_timeout",
                                               "rtsp_transport", "retry",      "labels",    "loud",
                                               "loop"};

// Only the keys present in node are assigned. A camera that starts as a copy of the defaults
// therefore keeps every default it does not override. Thresholds store the parsed values, the
// per-entry list and the setting's position.
void readCameraSettings(const Reader &r, const YAML::Node &node, const std::string &context, CameraConfig *p_camera) {
  CameraConfig &c = *p_camera;
  if (node["model"]) c.modelFolder = r.text(node["model"], context + ".model");
  if (node["thresholds"]) {
    r.thresholds(node["thresholds"], context + ".thresholds", &c.thresholds, &c.thresholdEntries);
    c.thresholdsAt = r.where(node["thresholds"]);
  }
  if (node["merge_gap"]) {
    // The range for merge_gap comes from the events library's own setting table, so it follows
    // that library's limits.
    const zqEventsSetting *p_gap = zqEvents_FindSetting("merge_gap");
    c.mergeGap = r.number(node["merge_gap"], context + ".merge_gap", p_gap->minimum, p_gap->maximum);
  }
  if (node["stall_timeout"]) c.stallSeconds = r.number(node["stall_timeout"], context + ".stall_timeout", 0.5, 3600);
  if (node["rtsp_transport"]) {
    c.rtspTransport = r.text(node["rtsp_transport"], context + ".rtsp_transport");
    if (c.rtspTransport != "tcp" && c.rtspTransport != "udp" && c.rtspTransport != "auto") {
      r.fail(node["rtsp_transport"], context + ".rtsp_transport: expected tcp, udp or auto");
    }
  }
  // The current retry value is passed in as the base for the one being read.
  if (node["retry"]) c.retry = r.retry(node["retry"], context + ".retry", c.retry);
  if (node["labels"]) {
    const YAML::Node labels = node["labels"];
    if (!labels.IsSequence()) r.fail(labels, context + ".labels: expected a list of class labels, e.g. [alarm, siren]");
    // Clearing first makes a camera's label list replace the one copied from the defaults instead
    // of adding to it.
    c.labels.clear();
    for (const YAML::Node &label : labels) c.labels.push_back(r.text(label, context + ".labels"));
    c.labelsAt = r.where(labels);
  }
  if (node["loud"]) c.loud = r.flag(node["loud"], context + ".loud");
  if (node["loop"]) c.loop = r.flag(node["loop"], context + ".loop");
}

// Text as a message can show it: control characters (a NUL would end the
// message) written as \xNN.
std::string printable(const std::string &text) {
  std::string shown;
  for (char c : text) {
    // Escapes bytes below 0x20 and DEL (0x7f). Bytes of 0x80 and above pass through unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escape[8];
      // "\xNN" plus its terminator is 5 bytes, which fits the 8-byte buffer.
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
      shown += escape;
    } else {
      shown += c;
    }
  }
  return shown;
}

// A topic (or its first levels) that every message is built on: a NUL would
// cut it short, '+' or '#' make it a filter nobody can publish to, and '$'
// topics belong to the broker.
void checkTopicBase(const Reader &r, const YAML::Node &node, const std::string &name, const std::string &value) {
  const char *problem = nullptr;
  // The empty check comes first so that the front() and back() calls below never see an empty
  // string.
  if (value.empty()) problem = "is empty";
  else if (value.find('\0') != std::string::npos) problem = "holds a NUL character";
  else if (value.find_first_of("#+") != std::string::npos) problem = "holds an MQTT wildcard ('#' or '+')";
  else if (value.front() == '$') problem = "starts with '$' (topics of the broker itself)";
  else if (value.back() == '/' || value.front() == '/') problem = "starts or ends with '/'";
  else if (value.size() > 1024) problem = "is longer than 1024 bytes";
  else if (mosquitto_validate_utf8(value.c_str(), static_cast<int>(value.size())) != MOSQ_ERR_SUCCESS) {
    problem = "is not valid UTF-8";
  }
  // At most the first 64 bytes of the value are shown, escaped, in the message.
  if (problem != nullptr) r.fail(node, name + ": '" + printable(value.substr(0, 64)) + "' " + problem + "; expected a topic such as 'zq' or 'home/zq'");
}

// The stream of a camera written as Frigate writes it, "ffmpeg: {inputs:
// [{path: URL, roles: [...]}]}": the input with the role "audio", else the
// only input. Returns its path node. ffmpeg's own arguments mean nothing
// here and are passed over.
YAML::Node frigateInput(const Reader &r, const YAML::Node &ffmpeg, const std::string &name) {
  // These ffmpeg argument keys are accepted on the section and on each input, but never read.
  const std::set<std::string> args = {"global_args", "hwaccel_args", "input_args", "output_args", "retry_interval"};
  std::set<std::string> known = args;
  known.insert("inputs");
  r.onlyKeys(ffmpeg, name, known);
  const YAML::Node inputs = ffmpeg["inputs"];
  if (!inputs || !inputs.IsSequence() || inputs.size() == 0) {
    r.fail(inputs ? inputs : ffmpeg, name + ".inputs: expected a list of inputs, e.g. [{path: rtsp://..., roles: [audio]}]");
  }
  // An index, not a YAML::Node: assigning to a node that refers to one
  // changes what it refers to.
  size_t chosen = inputs.size();
  for (size_t k = 0; k < inputs.size(); ++k) {
    const YAML::Node input = inputs[k];
    known = args;
    known.insert({"path", "roles"});
    r.onlyKeys(input, name + ".inputs", known);
    if (!input["path"]) r.fail(input, name + ".inputs: an input without 'path'");
    if (input["roles"] && !input["roles"].IsSequence()) r.fail(input["roles"], name + ".inputs.roles: expected a list");
    bool audio = false;
    if (input["roles"]) {
      for (const YAML::Node &role : input["roles"]) audio = audio || (role.IsScalar() && role.Scalar() == "audio");
    }
    // A second input with the audio role is refused at that input's position.
    if (audio && chosen != inputs.size()) r.fail(input, name + ".inputs: two inputs have the role 'audio'");
    if (audio) chosen = k;
  }
  // A single input is used even without the audio role. With several inputs, exactly one must
  // carry it.
  if (chosen == inputs.size() && inputs.size() == 1) chosen = 0;
  if (chosen == inputs.size()) {
    r.fail(inputs, name + ".inputs: several inputs and none has the role 'audio'; mark the one to listen to");
  }
  return inputs[chosen]["path"];
}

// A secret read from a file named in the configuration: its first line.
std::string secretFromFile(const Reader &r, const YAML::Node &node, const std::string &name) {
  // Only the first line counts. The stream is binary, so a CRLF file leaves a '\r' that the next
  // step strips. A file whose first line is empty is refused.
  const std::string file = r.text(node, name);
  std::ifstream in(file, std::ios::binary);
  if (!in) r.fail(node, name + ": '" + file + "' cannot be read");
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) r.fail(node, name + ": '" + file + "' is empty");
  return line;
}

void readMqtt(const Reader &r, const YAML::Node &node, MqttConfig *p_mqtt) {
  MqttConfig &m = *p_mqtt;
  r.onlyKeys(node, "mqtt",
             {"host", "port", "client_id", "username", "password", "password_file", "password_env", "tls", "prefix",
              "keepalive", "queue", "level_interval", "new_events", "discovery", "discovery_prefix", "retry"});
  // The section's presence alone turns MQTT on.
  m.enabled = true;
  // No silent default: a broker on another machine is the usual case.
  if (!node["host"]) r.fail(node, "mqtt: no 'host' (the broker's name or address, e.g. 127.0.0.1)");
  m.host = r.text(node["host"], "mqtt.host");
  if (m.host.empty()) r.fail(node["host"], "mqtt.host: empty");
  if (node["port"]) m.port = r.integer(node["port"], "mqtt.port", 1, 65535);
  if (node["client_id"]) {
    m.clientId = r.text(node["client_id"], "mqtt.client_id");
    // libmosquitto takes it as a C string: a NUL would cut it short and two
    // processes might then share one id, the broker dropping one of them.
    if (m.clientId.empty() || m.clientId.size() > 256 || m.clientId.find('\0') != std::string::npos ||
        mosquitto_validate_utf8(m.clientId.c_str(), static_cast<int>(m.clientId.size())) != MOSQ_ERR_SUCCESS) {
      r.fail(node["client_id"], "mqtt.client_id: '" + printable(m.clientId.substr(0, 64)) +
                                    "' is not 1 to 256 bytes of UTF-8 without NUL");
    }
  }
  if (node["username"]) m.username = r.text(node["username"], "mqtt.username");
  // The three ways to give a password are counted so that giving more than one is refused before
  // any of them is read.
  const int secrets = (node["password"] ? 1 : 0) + (node["password_file"] ? 1 : 0) + (node["password_env"] ? 1 : 0);
  if (secrets > 1) r.fail(node, "mqtt: give one of password, password_file and password_env");
  if (node["password"]) m.password = r.text(node["password"], "mqtt.password");
  if (node["password_file"]) m.password = secretFromFile(r, node["password_file"], "mqtt.password_file");
  if (node["password_env"]) {
    const std::string variable = r.text(node["password_env"], "mqtt.password_env");
    // An empty variable name is never looked up, and like an unset or empty variable it leads to
    // the refusal below.
    const char *p_value = variable.empty() ? nullptr : std::getenv(variable.c_str());
    if (p_value == nullptr || *p_value == '\0') {
      r.fail(node["password_env"], "mqtt.password_env: the environment variable '" + variable + "' is not set");
    }
    m.password = p_value;
  }
  // A password given in any of the three ways needs a username alongside it.
  if (secrets > 0 && m.username.empty()) r.fail(node, "mqtt: a password without a username");
  if (node["tls"]) {
    const YAML::Node tls = node["tls"];
    r.onlyKeys(tls, "mqtt.tls", {"ca_file", "ca_path", "cert_file", "key_file"});
    auto file = [&](const char *key, bool folder) {
      const std::string name = std::string("mqtt.tls.") + key;
      const std::string value = r.text(tls[key], name);
      struct stat info {};
      // stat must succeed and give a directory for ca_path or a regular file for the other keys.
      // Anything else is refused at that key.
      if (stat(value.c_str(), &info) != 0 || (folder ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode))) {
        r.fail(tls[key], name + ": '" + value + "' is not " + (folder ? "a folder" : "a readable file"));
      }
      return value;
    };
    if (tls["ca_file"]) m.tls.caFile = file("ca_file", false);
    if (tls["ca_path"]) m.tls.caPath = file("ca_path", true);
    if (tls["cert_file"]) m.tls.certFile = file("cert_file", false);
    if (tls["key_file"]) m.tls.keyFile = file("key_file", false);
    // Refused unless m.tls.enabled() holds once the four keys are read. The message asks for
    // ca_file or ca_path.
    if (!m.tls.enabled()) r.fail(tls, "mqtt.tls: needs ca_file or ca_path (the CAs the broker's certificate chains to)");
    if (m.tls.certFile.empty() != m.tls.keyFile.empty()) r.fail(tls, "mqtt.tls: cert_file and key_file go together");
  }
  if (node["prefix"]) {
    m.prefix = r.text(node["prefix"], "mqtt.prefix");
    checkTopicBase(r, node["prefix"], "mqtt.prefix", m.prefix);
  }
  if (node["keepalive"]) m.keepalive = r.integer(node["keepalive"], "mqtt.keepalive", 5, 3600);
  if (node["queue"]) m.queueLimit = static_cast<size_t>(r.integer(node["queue"], "mqtt.queue", 1, 1000000));
  if (node["level_interval"]) m.levelInterval = r.number(node["level_interval"], "mqtt.level_interval", 0, 86400);
  // 0 turns level reports off; any value between 0 and 0.1 s is refused. For example, 0.05 is
  // refused while 0.1 is accepted.
  if (m.levelInterval > 0 && m.levelInterval < 0.1) r.fail(node["level_interval"], "mqtt.level_interval: use 0 (off) or at least 0.1 s");
  if (node["new_events"]) m.newEvents = r.flag(node["new_events"], "mqtt.new_events");
  if (node["discovery"]) m.discovery = r.flag(node["discovery"], "mqtt.discovery");
  if (node["discovery_prefix"]) {
    m.discoveryPrefix = r.text(node["discovery_prefix"], "mqtt.discovery_prefix");
    checkTopicBase(r, node["discovery_prefix"], "mqtt.discovery_prefix", m.discoveryPrefix);
  }
  if (node["retry"]) m.retry = r.retry(node["retry"], "mqtt.retry", m.retry);
}

}  // namespace

// Accepts 1 to 64 ASCII letters, digits, '_' or '-'. Nothing else is allowed, because the name
// becomes an MQTT topic level.
bool isValidCameraName(const std::string &name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string redactUrl(const std::string &url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t host_start = scheme + 3;
  const size_t path = url.find_first_of("/?#", host_start);
  const size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
  if (at == std::string::npos || at < host_start) return url;
  const size_t colon = url.find(':', host_start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Returns an empty string when the URL is acceptable and the reason otherwise. "-" stands for
// standard input and is always accepted.
std::string urlProblem(const std::string &url) {
  if (url.empty()) return "empty";
  if (url == "-") return "";
  if (url.find('\0') != std::string::npos) return "holds a NUL character";
  // A scheme is letters, digits, '+', '-' and '.' before "://"; without one
  // the URL is a path.
  const size_t colon = url.find("://");
  bool has_scheme = colon != std::string::npos && colon > 0;
  // The first character of a scheme must be a letter. Any other character ends the scheme, and the
  // URL is then read as a path.
  for (size_t i = 0; has_scheme && i < colon; ++i) {
    const char c = url[i];
    has_scheme = std::isalpha(static_cast<unsigned char>(c)) ||
                 (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
  }
  std::string scheme = has_scheme ? url.substr(0, colon) : "file";
  for (char &c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::set<std::string> kKnown = {"rtsp", "rtsps", "rtspt", "rtspu", "http", "https",
                                              "file", "alsa",  "pulse"};
  if (kKnown.count(scheme) == 0) {
    return "unknown scheme '" + scheme + "://' (known: rtsp://, rtsps://, rtspt://, rtspu://, http://, https://, file://, alsa://, pulse://, a path, or '-')";
  }
  if (scheme == "file") {
    // A folder, FIFO or device would never give audio (a FIFO holds the
    // camera's start for ever); a file that is not there yet may come.
    const std::string path = has_scheme ? url.substr(7) : url;
    struct stat info {};
    // A path that does not exist passes. Only an existing path that is not a regular file is
    // refused.
    if (!path.empty() && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return "'" + path + "' is not a regular file";
  }
  return "";
}

// Threshold entries are compared by label and value only. Their positions, and thresholdsAt and
// labelsAt, are left out, so an edit that only moves lines keeps the camera the same.
bool CameraConfig::sameSettings(const CameraConfig &o) const {
  const auto same_entry = [](const ThresholdEntry &a, const ThresholdEntry &b) {
    return a.label == b.label && a.value == b.value;
  };
  return name == o.name && url == o.url && modelFolder == o.modelFolder && thresholds == o.thresholds &&
         std::equal(thresholdEntries.begin(), thresholdEntries.end(), o.thresholdEntries.begin(),
                    o.thresholdEntries.end(), same_entry) &&
         mergeGap == o.mergeGap && stallSeconds == o.stallSeconds && rtspTransport == o.rtspTransport &&
         retry.initial == o.retry.initial && retry.max == o.retry.max && labels == o.labels && loud == o.loud &&
         loop == o.loop;
}

// True when every MQTT setting matches, including the password and TLS files.
bool MqttConfig::sameSettings(const MqttConfig &o) const {
  return enabled == o.enabled && host == o.host && port == o.port && clientId == o.clientId &&
         username == o.username && password == o.password && tls == o.tls && prefix == o.prefix &&
         keepalive == o.keepalive && queueLimit == o.queueLimit && levelInterval == o.levelInterval &&
         newEvents == o.newEvents && discovery == o.discovery && discoveryPrefix == o.discoveryPrefix &&
         retry.initial == o.retry.initial && retry.max == o.retry.max;
}

WatchConfig parseConfig(const std::string &text, const std::string &path) {
  const Reader r(path);
  // Duplicate keys and alias bombs are refused before a tree is built.
  checkYamlText(text, path);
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
  // The history section's own keys join the allowed top-level keys, and readHistoryConfig reads
  // them.
  top.insert(historyKeys().begin(), historyKeys().end());
  r.onlyKeys(root, "the file", top);
  readHistoryConfig(r, root, path, &config.history);
  if (root["mqtt"]) readMqtt(r, root["mqtt"], &config.mqtt);
  if (root["stdout"]) config.stdoutRecords = r.flag(root["stdout"], "stdout");

  CameraConfig defaults;
  if (root["defaults"]) {
    // defaults may hold only the settings a camera can inherit. It has no url, ffmpeg or name.
    r.onlyKeys(root["defaults"], "defaults", kCameraSettings);
    readCameraSettings(r, root["defaults"], "defaults", &defaults);
  }
  const YAML::Node cameras = root["cameras"];
  if (!cameras) throw ConfigError(r.where(root) + ": no 'cameras' list");
  // A list of cameras with names, or (as Frigate's configuration has it) a
  // mapping of name to settings.
  const bool by_name = cameras.IsMap();
  if ((!cameras.IsSequence() && !by_name) || cameras.size() == 0) {
    r.fail(cameras, "cameras: expected a list of at least one camera ('- {name: front, url: rtsp://...}') or a "
                    "mapping of names to settings ('front: {url: rtsp://...}')");
  }
  if (cameras.size() > kMaxCameras) r.fail(cameras, "cameras: more than " + std::to_string(kMaxCameras) + " cameras");
  std::set<std::string> names;
  std::string stdin_camera;  // the camera that reads standard input ("-")
  size_t i = 0;
  for (const auto &entry : cameras) {
    // Iterating a sequence yields the element itself, while iterating a map yields key/value
    // pairs, hence the two ways of getting the node.
    const YAML::Node node = by_name ? entry.second : static_cast<const YAML::Node &>(entry);
    const YAML::Node name_node = by_name ? entry.first : node["name"];
    std::string context = "cameras[" + std::to_string(i++) + "]";
    std::set<std::string> known = kCameraSettings;
    known.insert({"url", "ffmpeg"});
    if (!by_name) known.insert("name");
    if (by_name) {
      if (!name_node.IsScalar()) r.fail(name_node, "cameras: expected a camera name");
      // In the mapping form, messages name the camera rather than its index.
      context = "cameras." + name_node.Scalar();
    }
    r.onlyKeys(node, context, known);
    // Starting from a copy of the defaults is what makes inherited settings apply.
    // readCameraSettings then overwrites only the keys this camera gives.
    CameraConfig camera = defaults;
    if (!name_node) r.fail(node, context + ": no 'name'");
    camera.name = r.text(name_node, context + ".name");
    if (!isValidCameraName(camera.name)) {
      r.fail(name_node, context + ".name: '" + printable(camera.name) +
                            "' is not 1 to 64 letters, digits, '_' or '-' (it becomes an MQTT topic level)");
    }
    // set::insert returns false in .second for a name already seen, so the second camera with that
    // name is refused.
    if (!names.insert(camera.name).second) r.fail(name_node, context + ".name: '" + camera.name + "' is used twice");
    if (node["url"] && node["ffmpeg"]) r.fail(node["ffmpeg"], context + ": give 'url' or 'ffmpeg', not both");
    if (!node["url"] && !node["ffmpeg"]) r.fail(node, context + ": no 'url'");
    const YAML::Node url_node = node["url"] ? node["url"] : frigateInput(r, node["ffmpeg"], context + ".ffmpeg");
    camera.url = r.text(url_node, context + ".url");
    const std::string problem = urlProblem(camera.url);
    // The URL is shown redacted and escaped, so a password or control character never reaches the
    // message.
    if (!problem.empty()) r.fail(url_node, context + ".url: " + printable(redactUrl(camera.url)) + ": " + problem);
    // Two readers of one pipe would each get part of the audio.
    if (camera.url == "-" && !stdin_camera.empty()) {
      r.fail(url_node, context + ".url: standard input already feeds camera '" + stdin_camera + "'");
    }
    if (camera.url == "-") stdin_camera = camera.name;
    readCameraSettings(r, node, context, &camera);
    config.cameras.push_back(std::move(camera));
  }
  // With neither MQTT nor standard output enabled, records would have nowhere to go.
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
  // Reading one byte more than the 4 MiB limit (4 << 20 = 4194304 bytes) shows whether the file is
  // larger. A count above the limit is refused, and otherwise the string is trimmed to the count
  // actually read.
  in.read(&text[0], kMaxConfigBytes + 1);
  if (in.bad()) throw ConfigError(path + ": cannot be read");
  if (in.gcount() > kMaxConfigBytes) throw ConfigError(path + ": larger than 4 MiB; not a configuration");
  text.resize(static_cast<size_t>(in.gcount()));
  return parseConfig(text, path);
}

}  // namespace zq_watch
