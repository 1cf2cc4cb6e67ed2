/*
 * Reads the history sections of the parsed YAML configuration into HistoryConfig, checking each
 * value's range and rejecting unknown keys through the Reader. readHistoryConfig resolves the
 * state folder first, refuses clips, retention or http without it, then fills each section over
 * the values already in the struct, so a missing key keeps its default. isLoopbackAddress decides
 * whether http may go without a token; sameHistorySettings compares every field.
 */
#include "history_config.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>

#include "config_reader.h"

namespace zq_watch {
namespace {

// A shorter token is guessable by whoever reaches the port.
constexpr size_t kMinTokenLength = 16;

void readClips(const Reader &r, const YAML::Node &node, ClipSettings *p_clips) {
  ClipSettings &c = *p_clips;
  // A scalar such as "clips: false" only switches recording and keeps the other fields as they
  // are.
  if (node.IsScalar()) {
    c.enabled = r.flag(node, "clips");
    return;
  }
  r.onlyKeys(node, "clips", {"format", "pre_roll", "post_roll", "max_seconds"});
  if (node["format"]) {
    c.format = r.text(node["format"], "clips.format");
    if (c.format != "ogg" && c.format != "wav") r.fail(node["format"], "clips.format: expected ogg or wav");
  }
  if (node["pre_roll"]) c.preRoll = r.number(node["pre_roll"], "clips.pre_roll", 0, 30);
  if (node["post_roll"]) c.postRoll = r.number(node["post_roll"], "clips.post_roll", 0, 30);
  if (node["max_seconds"]) c.maxSeconds = r.number(node["max_seconds"], "clips.max_seconds", 1, 3600);
}

void readRetention(const Reader &r, const YAML::Node &node, RetentionSettings *p_retention) {
  RetentionSettings &k = *p_retention;
  r.onlyKeys(node, "retention", {"days", "megabytes", "events"});
  // The smallest age, 0.001 days, is 86.4 seconds.
  if (node["days"]) k.maxAgeDays = r.number(node["days"], "retention.days", 0.001, 36500);
  if (node["megabytes"]) {
    // Megabytes times 1048576: 1 gives 1,048,576 bytes, and the top of 16777216 megabytes is 2^44
    // bytes, well inside uint64_t.
    k.maxBytes = static_cast<uint64_t>(r.number(node["megabytes"], "retention.megabytes", 1, 16 * 1024 * 1024) *
                                       1024 * 1024);
  }
  if (node["events"]) k.maxEvents = r.integer(node["events"], "retention.events", 1, 100000000);
}

void readHttp(const Reader &r, const YAML::Node &node, HttpSettings *p_http) {
  HttpSettings &h = *p_http;
  r.onlyKeys(node, "http", {"address", "port", "token"});
  // Any http section, even one with no keys, turns the page on.
  h.enabled = true;
  if (node["address"]) h.address = r.text(node["address"], "http.address");
  if (node["port"]) h.port = r.integer(node["port"], "http.port", 0, 65535);
  if (node["token"]) {
    h.token = r.text(node["token"], "http.token");
    if (h.token.size() < kMinTokenLength) {
      r.fail(node["token"], "http.token: use at least " + std::to_string(kMinTokenLength) + " characters");
    }
    for (char c : h.token) {
      // Every byte up to and including space, plus DEL, is refused; bytes above 127 pass.
      if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) r.fail(node["token"], "http.token: no spaces or control characters");
    }
  }
  if (h.address.empty()) r.fail(node, "http.address: empty");
  // Loopback is no boundary on a shared machine, but beyond it anyone on
  // the network could read the cameras' incidents and hear their clips.
  if (!isLoopbackAddress(h.address) && h.token.empty()) {
    r.fail(node, "http.address: " + h.address + " is reachable beyond this machine; set http.token as well");
  }
}

}  // namespace

// Doubles are compared exactly, so any change in a number counts as different.
bool sameHistorySettings(const HistoryConfig &a, const HistoryConfig &b) {
  return a.stateFolder == b.stateFolder && a.clips.enabled == b.clips.enabled && a.clips.format == b.clips.format &&
         a.clips.preRoll == b.clips.preRoll && a.clips.postRoll == b.clips.postRoll &&
         a.clips.maxSeconds == b.clips.maxSeconds && a.retention.maxAgeDays == b.retention.maxAgeDays &&
         a.retention.maxBytes == b.retention.maxBytes && a.retention.maxEvents == b.retention.maxEvents &&
         a.http.enabled == b.http.enabled && a.http.address == b.http.address && a.http.port == b.http.port &&
         a.http.token == b.http.token;
}

const std::set<std::string> &historyKeys() {
  static const std::set<std::string> keys = {"state", "clips", "retention", "http"};
  return keys;
}

// Any other host name, even one resolving to loopback, gives false.
bool isLoopbackAddress(const std::string &address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

void readHistoryConfig(const Reader &r, const YAML::Node &root, const std::string &config_path,
                       HistoryConfig *p_config) {
  HistoryConfig &h = *p_config;
  if (root["state"]) {
    const std::string folder = r.text(root["state"], "state");
    if (folder.empty()) r.fail(root["state"], "state: empty");
    std::filesystem::path path(folder);
    // Relative to the configuration file's folder: "data" beside /etc/zq/watch.yaml becomes
    // /etc/zq/data; absolute() also covers a relative config path, and lexically_normal folds "."
    // and "..".
    if (path.is_relative()) path = std::filesystem::absolute(std::filesystem::path(config_path).parent_path() / path);
    h.stateFolder = path.lexically_normal().string();
  }
  // Checked before any section is read, so the error points at the section rather than a key
  // inside it.
  for (const char *section : {"clips", "retention", "http"}) {
    if (root[section] && h.stateFolder.empty()) {
      r.fail(root[section], std::string(section) + ": needs a 'state' folder to keep clips and incidents in");
    }
  }
  if (root["clips"]) readClips(r, root["clips"], &h.clips);
  if (root["retention"]) readRetention(r, root["retention"], &h.retention);
  if (root["http"]) readHttp(r, root["http"], &h.http);
}

}  // namespace zq_watch
