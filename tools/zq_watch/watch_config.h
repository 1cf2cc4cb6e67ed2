// zq-watch's configuration: the MQTT broker, defaults every camera inherits,
// and the cameras themselves, read from a YAML file and checked completely
// before anything starts.
#ifndef ZQ_TOOLS_ZQ_WATCH_WATCH_CONFIG_H_
#define ZQ_TOOLS_ZQ_WATCH_WATCH_CONFIG_H_

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "history/history_config.h"
#include "zq_events.h"

namespace zq_watch {

// Retry schedule of a lost source: initial, doubled after each failure,
// never above max (seconds).
struct RetrySettings {
  double initial = 1.0;
  double max = 30.0;
};

// One entry of a camera's thresholds mapping, "label: value".
struct ThresholdEntry {
  std::string label;                      // a class label or index, as written (checked against the model later)
  double value = 0;                       // a number within the threshold setting's limits
  std::string at;                         // "FILE:LINE:COLUMN" of the entry, for messages
};

struct CameraConfig {
  std::string name;                       // topic level: letters, digits, '_' and '-'
  std::string url;                        // rtsp://, http(s)://, file://, a path, alsa://, pulse://, "-"
  std::optional<std::string> modelFolder; // none: the engine's default folder
  // The thresholds, written either as the text every tool takes (one value,
  // seven values or label=value pairs) or as a mapping label: value; neither
  // keeps the model's.
  std::string thresholds;                 // the text; "" when none or a mapping
  std::vector<ThresholdEntry> thresholdEntries;  // the mapping's entries in their order
  std::string thresholdsAt;               // "FILE:LINE:COLUMN" of the thresholds, for messages
  double mergeGap = ZQ_EVENTS_DEFAULT_MERGE_GAP;  // seconds
  double stallSeconds = 10.0;             // no data for this long counts as a lost source
  std::string rtspTransport = "tcp";      // "tcp", "udp" or "auto"
  RetrySettings retry;
  // Class labels whose incidents are reported; empty: every class. Checked
  // against the camera's model by prepareCamera.
  std::vector<std::string> labels;
  std::string labelsAt;                   // "FILE:LINE:COLUMN" of the labels, for messages
  bool loud = true;                       // report loud-sound incidents
  bool loop = false;                      // a recording starts over at its end instead of ending the camera

  // Same settings (where they were written in the file aside): a camera
  // whose settings are unchanged keeps running across a reload.
  bool sameSettings(const CameraConfig &other) const;
};

// MQTT over TLS: on when a CA file (or folder) is given.
struct MqttTls {
  std::string caFile;                     // PEM file of the CAs the broker's certificate must chain to
  std::string caPath;                     // or a folder of them (c_rehash'd)
  std::string certFile;                   // client certificate (PEM), with keyFile
  std::string keyFile;
  bool enabled() const { return !caFile.empty() || !caPath.empty(); }
  bool operator==(const MqttTls &o) const {
    return caFile == o.caFile && caPath == o.caPath && certFile == o.certFile && keyFile == o.keyFile;
  }
};

struct MqttConfig {
  bool enabled = false;                   // a "mqtt" section was given
  std::string host;                       // required in an "mqtt" section
  int port = 1883;
  std::string clientId = "zq-watch";
  std::string username;
  std::string password;                   // from "password", "password_file" or "password_env"
  MqttTls tls;
  std::string prefix = "zq";              // topics: <prefix>/<camera>/...
  int keepalive = 30;                     // seconds
  size_t queueLimit = 1000;               // messages held while the broker is away
  double levelInterval = 0.0;             // seconds between sound levels; 0: none
  bool newEvents = false;                 // publish "new" when an incident opens
  bool discovery = false;                 // Home Assistant MQTT discovery
  std::string discoveryPrefix = "homeassistant";
  RetrySettings retry{1.0, 30.0};         // broker reconnect

  // Every setting equal: the broker connection can stay across a reload.
  bool sameSettings(const MqttConfig &other) const;
};

struct WatchConfig {
  std::string path;                       // the file it was read from
  MqttConfig mqtt;
  bool stdoutRecords = true;              // JSON lines on standard output
  std::vector<CameraConfig> cameras;
  HistoryConfig history;                  // clips, event store, web page
};

// A configuration refused: what() is "FILE:LINE:COLUMN: what is wrong".
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads and checks the file at path. Throws ConfigError for an unreadable
// file, a YAML syntax error, an unknown key, a value of the wrong type or
// range, a missing or duplicate camera name, a missing URL, or a second
// camera on standard input. The values of a thresholds mapping are checked
// here; its labels, and a thresholds text, are checked against the camera's
// model by prepareCamera, which names the entry's (or the text's) line.
WatchConfig loadConfig(const std::string &path);

// The same for YAML text; path only names it in messages.
WatchConfig parseConfig(const std::string &text, const std::string &path);

// True for a usable topic level and camera name: 1 to 64 of [A-Za-z0-9_-].
bool isValidCameraName(const std::string &name);

// The URL with the password of its user information replaced by "***", for
// messages and logs.
std::string redactUrl(const std::string &url);

// "" when url names a source zq-watch can open ("-", alsa://, pulse://,
// rtsp(s|t|u)://, http(s)://, file:// or a path), else why not.
std::string urlProblem(const std::string &url);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_WATCH_CONFIG_H_
