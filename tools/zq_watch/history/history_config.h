// Settings of zq-watch's incident history: the state folder that holds the
// clips and the event store, how clips are cut and kept, and the web page
// with its JSON API and metrics. Read from the configuration's "state",
// "clips", "retention" and "http" sections.
#ifndef ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_CONFIG_H_
#define ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_CONFIG_H_

#include <cstdint>
#include <set>
#include <string>

namespace YAML {
class Node;
}

namespace zq_watch {

class Reader;

struct ClipSettings {
  bool enabled = true;        // with a state folder, unless "clips: false"
  std::string format = "ogg"; // "ogg" (Opus) or "wav"
  double preRoll = 2.0;       // seconds of audio kept before an incident's first frame
  double postRoll = 1.0;      // seconds after its end
  double maxSeconds = 300.0;  // a longer incident's clip stops here
};

// Clips and stored incidents older than maxAgeDays go; clips beyond
// maxBytes in total go oldest first; the store keeps at most maxEvents.
struct RetentionSettings {
  double maxAgeDays = 30.0;
  uint64_t maxBytes = uint64_t{1} << 30;
  int64_t maxEvents = 100000;
};

struct HttpSettings {
  bool enabled = false;              // an "http" section was given
  std::string address = "127.0.0.1";
  int port = 8480;                   // 0: any free port (told on standard error)
  std::string token;                 // required by every API request when set
};

struct HistoryConfig {
  std::string stateFolder;  // absolute; "" keeps no history (no clips, store or page)
  ClipSettings clips;
  RetentionSettings retention;
  HttpSettings http;
};

// Every setting equal (a reload that changes any of them takes effect only
// when zq-watch restarts).
bool sameHistorySettings(const HistoryConfig &a, const HistoryConfig &b);

// The top-level keys readHistoryConfig reads.
const std::set<std::string> &historyKeys();

// Reads the history sections of root into *p_config. A relative state
// folder is taken from the configuration file's folder. Throws ConfigError
// for a bad value, for clips, retention or http without a state folder, and
// for an http address beyond loopback without a token.
void readHistoryConfig(const Reader &r, const YAML::Node &root, const std::string &config_path,
                       HistoryConfig *p_config);

// True for addresses only this machine reaches: 127.0.0.0/8, ::1, "localhost".
bool isLoopbackAddress(const std::string &address);

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_HISTORY_HISTORY_CONFIG_H_
