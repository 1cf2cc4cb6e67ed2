/*
 * Keeps the running CameraWorkers in a map keyed by name and guarded by m_mutex, and registers
 * each camera with the Reporter before its worker starts. apply takes a snapshot of the running
 * settings and prepares every new or changed camera before it touches the map. It then asks the
 * removed and changed workers to stop together and joins them outside the lock. Finally it drops
 * removed cameras from the reporter and starts the prepared ones.
 */
#include "camera_set.h"

#include <set>

#include "watch_log.h"
#include "zq_model_streams.h"
#include "zq_thresholds.h"

namespace zq_watch {

std::string cameraSummary(const CameraSetup &setup) {
  const CameraConfig &c = setup.camera;
  std::string reports;
  if (c.loud) reports = "loud";
  // Index 0 is skipped. An empty labels list names every other class, so such a camera with loud
  // set reports "loud" followed by all class labels.
  for (size_t k = 1; k < zq_events::kLabelCount; ++k) {
    bool named = c.labels.empty();
    for (const std::string &label : c.labels) named = named || zq_events::sameLabel(label, setup.labels[k]);
    if (named) reports += (reports.empty() ? "" : ", ") + setup.labels[k];
  }
  return "model " + zq_events::containerPathIn(setup.modelFolder) + " at " + std::to_string(setup.rate) + " Hz; " +
         "reports " + (reports.empty() ? std::string("nothing") : reports) + "; thresholds " +
         zq_events::thresholdsText(setup.thresholds, setup.labels);
}

CameraSet::CameraSet(Reporter &reporter) : m_reporter(reporter) {}

CameraSet::~CameraSet() {
  // Every worker is asked to stop first and joined afterwards, so they wind down in parallel.
  requestStopAll("shutdown");
  joinAll();
}

void CameraSet::startCamera(CameraSetup setup) {
  const std::string name = setup.camera.name;
  logInfo(name, cameraSummary(setup));
  if (!setup.warning.empty()) logWarning(name, setup.warning);
  // rfind at position 0 is a prefix test, so an rtsps URL matches too.
  if (setup.camera.rtspTransport != "tcp" && setup.camera.url.rfind("rtsp", 0) == 0) {
    // rtspsrc offers no choice of address for its RTP/RTCP ports.
    logNote(name, "rtsp_transport " + setup.camera.rtspTransport +
                      " receives RTP on UDP ports bound to every address (the wildcard address); firewall them or "
                      "use tcp");
  }
  // The reporter knows the camera before its thread can report anything for it.
  m_reporter.addCamera(name, setup.labels, setup.camera);
  auto worker = std::make_unique<CameraWorker>(std::move(setup), m_reporter);
  CameraWorker *p_worker = worker.get();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // start() runs after the lock is released, with the worker already in the map.
    m_workers[name] = std::move(worker);
  }
  p_worker->start();
}

CameraSet::Changes CameraSet::apply(const std::vector<CameraConfig> &cameras, const Prepare &prepare) {
  Changes changes;
  // Everything new is prepared before anything changes.
  std::vector<CameraSetup> to_start;
  std::set<std::string> wanted;
  {
    std::map<std::string, CameraConfig> running;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // These are copies of the running settings, so the loop below and prepare run without
      // holding the lock.
      for (const auto &entry : m_workers) running[entry.first] = entry.second->setup().camera;
    }
    for (const CameraConfig &camera : cameras) {
      wanted.insert(camera.name);
      const auto found = running.find(camera.name);
      if (found != running.end() && found->second.sameSettings(camera)) {
        changes.kept.push_back(camera.name);
        continue;
      }
      (found == running.end() ? changes.added : changes.restarted).push_back(camera.name);
      // prepare may throw here; nothing has been stopped yet, so the set stays as it was.
      to_start.push_back(prepare(camera));
    }
    for (const auto &entry : running) {
      if (wanted.count(entry.first) == 0) changes.removed.push_back(entry.first);
    }
  }
  // Stopped together, so that many cameras do not wait for each other.
  std::vector<std::unique_ptr<CameraWorker>> stopping;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const std::string &name : changes.removed) {
      m_workers[name]->requestStop("removed");
      stopping.push_back(std::move(m_workers[name]));
      m_workers.erase(name);
    }
    for (const std::string &name : changes.restarted) {
      m_workers[name]->requestStop("reconfigured");
      stopping.push_back(std::move(m_workers[name]));
      m_workers.erase(name);
    }
  }
  // The joins run without the lock, so names() and allFinished() stay callable while the workers
  // end their incidents.
  for (auto &worker : stopping) worker->join();
  stopping.clear();
  // This happens only after the join, so a removed worker's last incident and status reports come
  // before the camera leaves the reporter.
  for (const std::string &name : changes.removed) m_reporter.removeCamera(name);
  for (CameraSetup &setup : to_start) startCamera(std::move(setup));
  return changes;
}

void CameraSet::requestStopAll(const std::string &reason) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // This only signals; each worker ends on its own thread.
  for (auto &entry : m_workers) entry.second->requestStop(reason);
}

void CameraSet::joinAll() {
  std::vector<CameraWorker *> workers;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto &entry : m_workers) workers.push_back(entry.second.get());
  }
  // Only the main thread removes workers, and it is the one joining here.
  for (CameraWorker *p_worker : workers) p_worker->join();
}

std::vector<std::string> CameraSet::names() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<std::string> names;
  // Names come back sorted, in std::map order.
  for (const auto &entry : m_workers) names.push_back(entry.first);
  return names;
}

bool CameraSet::allFinished() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty set does not count as finished, so having no cameras never reads as every recording
  // being done.
  if (m_workers.empty()) return false;
  for (const auto &entry : m_workers) {
    if (!entry.second->finished()) return false;
  }
  return true;
}

}  // namespace zq_watch
