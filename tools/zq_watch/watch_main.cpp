// zq-watch: watches many cameras' audio at once (RTSP, HTTP, files, devices),
// one engine and incident merger per camera, and reports incidents as JSON
// lines and over MQTT. "zq-detect watch" runs it too.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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
#include "camera_worker.h"
#include "history/history.h"
#include "history/web_server.h"
#include "mqtt_sink.h"
#include "reporter.h"
#include "watch_config.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Time given to the broker to take what is queued when stopping.
constexpr double kDrainSeconds = 5.0;

const char *kUsage =
    "usage: zq-watch [--check] CONFIG.yaml\n"
    "       zq-detect watch [--check] CONFIG.yaml\n"
    "\n"
    "Watches every camera of CONFIG.yaml at once and reports incidents as JSON\n"
    "lines on standard output and, with an 'mqtt' section, to an MQTT broker.\n"
    "A camera that fails, stalls or ends is retried with backoff. SIGINT or\n"
    "SIGTERM closes open incidents, reports the cameras offline and exits 0;\n"
    "a second signal exits at once. Without 'mqtt', a standard output that\n"
    "refuses records stops it with status 1.\n"
    "\n"
    "  --check   read and check CONFIG.yaml and the models, then exit\n"
    "  --help    this text\n";

void fail(const std::string &text) { std::fprintf(stderr, "zq-watch: error: %s\n", text.c_str()); }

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
      fail("unknown option " + arg + "\n" + kUsage);
      return kExitUsage;
    } else if (path.empty()) {
      path = arg;
    } else {
      fail("one configuration file, please\n" + std::string(kUsage));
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
    config = zq_watch::loadConfig(path);
    std::set<std::string> loaded;
    for (const zq_watch::CameraConfig &camera : config.cameras) {
      setups.push_back(zq_watch::prepareCamera(camera, path, &loaded));
      if (!setups.back().warning.empty()) {
        std::fprintf(stderr, "zq-watch: %s: warning: %s\n", camera.name.c_str(), setups.back().warning.c_str());
      }
    }
  } catch (const zq_watch::ConfigError &e) {
    fail(e.what());
    return kExitUsage;
  } catch (const std::exception &e) {
    fail(path + ": " + e.what());
    return kExitUsage;
  }
  if (check) {
    std::printf("%s: %zu camera%s, configuration usable\n", path.c_str(), setups.size(),
                setups.size() == 1 ? "" : "s");
    return kExitOk;
  }

  // Signals are taken by this thread alone (sigtimedwait below), so the
  // camera, GStreamer and MQTT threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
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
      std::fprintf(stderr, "zq-watch: web page on http://%s:%d/\n",
                   address.find(':') != std::string::npos ? ("[" + address + "]").c_str() : address.c_str(), web->port());
    }
  } catch (const std::exception &e) {
    fail(e.what());
    return kExitFailure;
  }
  for (const zq_watch::CameraSetup &setup : setups) reporter->addCamera(setup.camera.name, setup.labels);
  if (mqtt) mqtt->start();
  std::vector<std::unique_ptr<zq_watch::CameraWorker>> workers;
  for (zq_watch::CameraSetup &setup : setups) {
    workers.push_back(std::make_unique<zq_watch::CameraWorker>(std::move(setup), *reporter));
    workers.back()->start();
  }
  std::fprintf(stderr, "zq-watch: watching %zu camera%s\n", workers.size(), workers.size() == 1 ? "" : "s");

  std::atomic<bool> finished{false};
  std::thread stopper;
  auto stop_all = [&] {
    stopper = std::thread([&] {
      for (auto &worker : workers) worker->requestStop();
      for (auto &worker : workers) worker->join();
      if (mqtt) mqtt->stop(kDrainSeconds);
      finished = true;
    });
  };
  int status = kExitOk;
  while (!finished) {
    const timespec wait{0, 100 * 1000 * 1000};
    const int signo = sigtimedwait(&signals, nullptr, &wait);
    if (signo <= 0) {
      // Standard output was the only place records went: watching on would
      // lose every one of them.
      if (!mqtt && reporter->stdoutFailed() && !stopper.joinable()) {
        std::fprintf(stderr, "zq-watch: error: no records can be reported; stopping\n");
        status = kExitFailure;
        stop_all();
      }
      continue;
    }
    if (stopper.joinable()) {
      std::fprintf(stderr, "zq-watch: second signal; exiting at once\n");
      std::fflush(stderr);
      _exit(128 + signo);
    }
    std::fprintf(stderr, "zq-watch: %s; closing open incidents\n", strsignal(signo));
    stop_all();
  }
  stopper.join();
  workers.clear();
  if (web) web->stop();
  return status;
}
