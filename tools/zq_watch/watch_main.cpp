// zq-watch: watches many cameras' audio at once (RTSP, HTTP, files, devices),
// one engine and incident merger per camera, and reports incidents as JSON
// lines and over MQTT. "zq-detect watch" runs it too.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio_stream.h"
#include "camera_set.h"
#include "camera_worker.h"
#include "history/history.h"
#include "history/web_server.h"
#include "mqtt_sink.h"
#include "reporter.h"
#include "watch_config.h"
#include "watch_log.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Time given to the broker to take what is queued when stopping.
constexpr double kDrainSeconds = 5.0;
// The most a stop may take, cameras and broker together; a camera stuck in
// its source (a network call that does not return) does not hold it longer.
constexpr double kStopSeconds = kDrainSeconds + 15.0;
// Open files a camera takes (GStreamer's sockets, pipes and wake-up fds: 4
// measured with an RTSP camera over TCP, and 2 more for RTP and RTCP over
// UDP) and the process besides.
constexpr rlim_t kFilesPerCamera = 6;
constexpr rlim_t kFilesBesides = 64;

const char *kUsage =
    "usage: zq-watch [--check] CONFIG.yaml\n"
    "       zq-detect watch [--check] CONFIG.yaml\n"
    "\n"
    "Watches every camera of CONFIG.yaml at once and reports incidents as JSON\n"
    "lines on standard output and, with an 'mqtt' section, to an MQTT broker.\n"
    "A camera that fails, stalls or ends is retried with backoff; a recording\n"
    "(file:// or a path) is watched once unless it has 'loop: true', and when\n"
    "every camera has ended zq-watch exits. SIGHUP reads CONFIG.yaml again:\n"
    "cameras added start, removed ones stop, unchanged ones run on; a bad file\n"
    "is refused and the running cameras kept. SIGINT or SIGTERM closes open\n"
    "incidents, reports the cameras offline and exits 0 (1 when MQTT messages\n"
    "were not acknowledged by then); a second signal exits at once. Without\n"
    "'mqtt', a standard output that refuses records stops it with status 1.\n"
    "\n"
    "  --check   read and check CONFIG.yaml and the models, then exit\n"
    "  --help    this text\n";

// Makes room for `cameras` cameras under the open-file limit, raising the
// soft limit up to the hard one when needed. Returns "" or why they cannot
// fit: past the limit GLib aborts and every camera goes down at once.
std::string makeRoomForFiles(size_t cameras) {
  const rlim_t needed = kFilesBesides + kFilesPerCamera * static_cast<rlim_t>(cameras);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return "";
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return "";
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= needed) {
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) == 0) return "";
  }
  return std::to_string(cameras) + " cameras need about " + std::to_string(needed) +
         " open files, and the limit is " + std::to_string(limit.rlim_cur) + " (at most " +
         (limit.rlim_max == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_max)) +
         "); raise it (ulimit -n, or LimitNOFILE= in a systemd unit) or split the cameras over several processes";
}

// The configuration and its cameras' setups, checked completely. Throws
// ConfigError for a bad file or camera, std::exception for a model.
zq_watch::WatchConfig loadChecked(const std::string &path, std::vector<zq_watch::CameraSetup> *p_setups) {
  zq_watch::WatchConfig config = zq_watch::loadConfig(path);
  std::set<std::string> loaded;
  for (const zq_watch::CameraConfig &camera : config.cameras) {
    zq_watch::CameraSetup setup = zq_watch::prepareCamera(camera, path, &loaded);
    if (p_setups) p_setups->push_back(std::move(setup));
  }
  return config;
}

std::string joined(const std::vector<std::string> &names) {
  std::string text;
  for (const std::string &name : names) text += (text.empty() ? "" : ", ") + name;
  return text.empty() ? "none" : text;
}

// "1 camera", "3 cameras".
std::string cameraCount(size_t cameras) { return std::to_string(cameras) + (cameras == 1 ? " camera" : " cameras"); }

}  // namespace

int main(int argc, char **argv) {
  bool check = false;
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    } else if (arg == "--check") {
      check = true;
    } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
      zq_watch::logError("unknown option " + arg);
      std::fprintf(stderr, "%s\n", kUsage);
      return kExitUsage;
    } else if (path.empty()) {
      path = arg;
    } else {
      zq_watch::logError("one configuration file, please");
      std::fprintf(stderr, "%s\n", kUsage);
      return kExitUsage;
    }
  }
  if (path.empty()) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }

  // Everything is checked before anything starts.
  zq_watch::WatchConfig config;
  std::vector<zq_watch::CameraSetup> setups;
  try {
    config = loadChecked(path, &setups);
  } catch (const zq_watch::ConfigError &e) {
    zq_watch::logError(e.what());
    return kExitUsage;
  } catch (const std::exception &e) {
    zq_watch::logError(path + ": " + e.what());
    return kExitUsage;
  }
  if (check) {
    for (const zq_watch::CameraSetup &setup : setups) {
      zq_watch::logInfo(setup.camera.name, zq_watch::cameraSummary(setup));
      if (!setup.warning.empty()) zq_watch::logWarning(setup.camera.name, setup.warning);
    }
    std::printf("%s: %zu camera%s, configuration usable\n", path.c_str(), setups.size(),
                setups.size() == 1 ? "" : "s");
    return kExitOk;
  }
  const std::string no_room = makeRoomForFiles(setups.size());
  if (!no_room.empty()) {
    zq_watch::logError(no_room);
    return kExitFailure;
  }

  // Signals are taken by this thread alone (sigtimedwait below), so the
  // camera, GStreamer and MQTT threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  zq_watch::initGStreamer();
  zq_watch::MosquittoLibrary mosquitto_library;
  std::unique_ptr<zq_watch::MqttSink> mqtt;
  std::unique_ptr<zq_watch::Reporter> reporter;
  std::unique_ptr<zq_watch::History> history;
  std::unique_ptr<zq_watch::WebServer> web;
  try {
    if (config.mqtt.enabled) {
      mqtt = std::make_unique<zq_watch::MqttSink>(config.mqtt, [&reporter] {
        return reporter ? reporter->connectMessages() : std::vector<zq_watch::MqttMessage>{};
      });
    }
    reporter = std::make_unique<zq_watch::Reporter>(config, mqtt.get());
    if (!config.history.stateFolder.empty()) {
      history = std::make_unique<zq_watch::History>(config.history);
      reporter->setHistory(history.get());
      if (mqtt) {
        history->setMqttCounters([&mqtt] {
          return zq_watch::MqttCounters{true, mqtt->queued(), mqtt->sent(), mqtt->dropped()};
        });
      }
    }
    if (history && config.history.http.enabled) {
      web = std::make_unique<zq_watch::WebServer>(config.history.http, *history, zq_watch::webAssetsFolder());
      const std::string problem = web->start();
      if (!problem.empty()) throw std::runtime_error(problem);
      const std::string &address = config.history.http.address;
      const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
      zq_watch::logInfo("web page on http://" + host + ":" + std::to_string(web->port()) + "/");
    }
  } catch (const std::exception &e) {
    zq_watch::logError(e.what());
    return kExitFailure;
  }
  if (mqtt) {
    // Retained topics of cameras no longer configured are cleared as the
    // broker shows them.
    zq_watch::Reporter *p_reporter = reporter.get();
    mqtt->subscribe(reporter->retainedFilters(), [p_reporter](const std::string &topic, const std::string &payload) {
      p_reporter->retainedMessage(topic, payload);
    });
  }
  auto cameras = std::make_unique<zq_watch::CameraSet>(*reporter);
  {
    // The setups made for the check are the ones started.
    size_t next = 0;
    cameras->apply(config.cameras, [&setups, &next](const zq_watch::CameraConfig &) { return std::move(setups[next++]); });
  }
  reporter->start();
  if (mqtt) mqtt->start();
  zq_watch::logInfo("watching " + cameraCount(config.cameras.size()));

  std::atomic<bool> finished{false};
  std::atomic<uint64_t> unsent{0};
  std::thread stopper;
  std::chrono::steady_clock::time_point stop_deadline;
  auto stop_all = [&] {
    stop_deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(kStopSeconds));
    stopper = std::thread([&] {
      cameras->requestStopAll("shutdown");
      cameras->joinAll();
      if (mqtt) unsent = mqtt->stop(kDrainSeconds);
      finished = true;
    });
  };
  int status = kExitOk;
  while (!finished) {
    const timespec wait{0, 100 * 1000 * 1000};
    const int signo = sigtimedwait(&signals, nullptr, &wait);
    if (stopper.joinable() && std::chrono::steady_clock::now() > stop_deadline) {
      zq_watch::logError("the cameras did not stop within " + std::to_string(std::lround(kStopSeconds)) +
                         " s; exiting");
      std::fflush(stdout);
      _exit(kExitFailure);
    }
    if (signo <= 0) {
      if (stopper.joinable()) continue;
      // Standard output was the only place records went: watching on would
      // lose every one of them.
      if (!mqtt && reporter->stdoutFailed()) {
        zq_watch::logError("no records can be reported; stopping");
        status = kExitFailure;
        stop_all();
      } else if (cameras->allFinished()) {
        zq_watch::logInfo("every camera has ended; stopping");
        stop_all();
      }
      continue;
    }
    if (signo == SIGHUP) {
      if (stopper.joinable()) continue;  // stopping already
      // A bad file changes nothing: the cameras running go on.
      zq_watch::logInfo("hangup; reading " + path + " again");
      try {
        zq_watch::WatchConfig next = zq_watch::loadConfig(path);
        const std::string room = makeRoomForFiles(next.cameras.size());
        if (!room.empty()) throw zq_watch::ConfigError(room);
        std::set<std::string> loaded;
        const zq_watch::CameraSet::Changes changes =
            cameras->apply(next.cameras, [&](const zq_watch::CameraConfig &camera) {
              return zq_watch::prepareCamera(camera, path, &loaded);
            });
        zq_watch::logInfo("reloaded: " + cameraCount(next.cameras.size()) + "; added " + joined(changes.added) +
                          "; removed " + joined(changes.removed) + "; restarted " + joined(changes.restarted));
        if (!next.mqtt.sameSettings(config.mqtt) || next.stdoutRecords != config.stdoutRecords) {
          zq_watch::logWarning("the 'mqtt' and 'stdout' settings changed; they take effect when zq-watch restarts");
        }
        if (!zq_watch::sameHistorySettings(next.history, config.history)) {
          zq_watch::logWarning("the 'state', 'clips', 'retention' and 'http' settings changed; they take effect "
                               "when zq-watch restarts");
        }
      } catch (const std::exception &e) {
        zq_watch::logError(std::string(e.what()) + "; the reload is refused and the running cameras are kept");
      }
      continue;
    }
    if (stopper.joinable()) {
      zq_watch::logInfo("second signal; exiting at once");
      _exit(128 + signo);
    }
    zq_watch::logInfo(std::string(strsignal(signo)) + "; closing open incidents");
    stop_all();
  }
  stopper.join();
  cameras.reset();
  if (web) web->stop();
  if (unsent > 0) status = kExitFailure;
  return status;
}
