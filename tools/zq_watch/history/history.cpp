/*
 * Connects each camera's analysis hooks to shared per-camera state, numbers incidents, stores the
 * ended ones and hands finished clips to a background writer thread. attach installs frame,
 * analysis and closed callbacks that update a Camera under its own mutex and feed its
 * ClipRecorder. incident() pairs an opened record with its ended one through m_open, keyed by
 * camera and analysis id, so both records carry the same stored id, wall start and clip path.
 * Finished clips leave the recorder through queueClips into m_clipQueue, which clipWriter writes
 * outside the lock, sweeping the clips folder now and then.
 */
#include "history.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "clip_file.h"
#include "clip_recorder.h"
#include "clip_retention.h"
#include "watch_log.h"
#include "zq_event_levels.h"

namespace zq_watch {
namespace {

namespace fs = std::filesystem;

// The live level is the mean of this much audio.
constexpr double kLevelSeconds = 0.5;
// Clips waiting for the disk, all cameras together: 20 minutes at 16 kHz.
constexpr size_t kMaxQueuedSamples = 16000 * 60 * 20;
// The writer sweeps only after finishing a job, and then only if this many seconds have passed
// since its last sweep.
constexpr std::time_t kSweepIntervalSeconds = 10;

// Wall-clock seconds since 1970 with the fraction kept, the scale every stored incident time uses.
double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Only classified incidents carry the engine's label; loud ones get an empty label in clip names
// and stored records.
std::string labelOf(const zqEventsIncident &incident) {
  return incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? std::string(incident.label) : std::string();
}

}  // namespace

// Shared by pointer with the hooks attach installs, so a camera erased by forget stays alive while
// its callbacks still hold it.
struct History::Camera {
  std::mutex mutex;  // everything below
  CameraState state;
  bool everOnline = false;
  int rate = 0;
  int frameSamples = 0;
  std::unique_ptr<ClipRecorder> recorder;
  // Sum of squared samples since the last level update; it and levelSamples are reset every half
  // second of audio.
  double levelPower = 0;
  int64_t levelSamples = 0;
  // attach does not reset this, so audioSeconds keeps growing across reconnects.
  int64_t heardSamples = 0;
  std::map<int64_t, std::string> open;  // analysis id -> label of the incidents open now
};

History::History(const HistoryConfig &config)
    : m_config(config), m_clipsFolder((fs::path(config.stateFolder) / "clips").string()) {
  std::error_code ec;
  fs::create_directories(m_clipsFolder, ec);
  if (ec) throw std::runtime_error("cannot make " + m_clipsFolder + ": " + ec.message());
  // What the cameras heard is for the service's user alone.
  fs::permissions(m_clipsFolder, fs::perms::owner_all, ec);
  // May throw; the writer thread is not started yet, so a throw leaves no thread to join.
  m_store = std::make_unique<EventStore>((fs::path(config.stateFolder) / "events.sqlite").string(), config.retention);
  // New ids start above every id already in the store.
  m_lastId = m_store->maxId();
  sweepClips(m_clipsFolder, m_config.retention, std::time(nullptr), true);
  // Started last: clipWriter reads the config, the clips folder and the queue, all ready by now.
  m_clipThread = std::thread(&History::clipWriter, this);
}

History::~History() {
  {
    std::lock_guard<std::mutex> lock(m_clipMutex);
    // Set under m_clipMutex so the writer's wait cannot miss it; the writer drains the queue
    // before leaving, so join returns once every queued clip is written.
    m_clipStop = true;
  }
  m_clipWake.notify_all();
  m_clipThread.join();
}

// A status or incident call before attach creates the entry too, with rate 0 and no recorder.
std::shared_ptr<History::Camera> History::camera(const std::string &name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::shared_ptr<Camera> &c = m_cameras[name];
  if (!c) {
    c = std::make_shared<Camera>();
    c->state.name = name;
  }
  return c;
}

void History::attach(const std::string &name, int rate, int frame_samples, AnalysisOutput *p_output) {
  std::shared_ptr<Camera> c = camera(name);
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->rate = rate;
    c->frameSamples = frame_samples;
    c->recorder = m_config.clips.enabled ? std::make_unique<ClipRecorder>(m_config.clips, rate, frame_samples) : nullptr;
    c->levelPower = 0;
    c->levelSamples = 0;
  }
  // Runs for each frame on the camera's thread; queueClips is called only after the camera lock is
  // released because it takes that lock itself.
  p_output->frame = [this, c](int64_t index, const int16_t *p_samples) {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      double power = 0;
      for (int i = 0; i < c->frameSamples; ++i) power += static_cast<double>(p_samples[i]) * p_samples[i];
      c->levelPower += power;
      c->levelSamples += c->frameSamples;
      c->heardSamples += c->frameSamples;
      c->state.audioSeconds = static_cast<double>(c->heardSamples) / c->rate;
      // At 16000 Hz the level updates once 8000 samples are summed: with 1024-sample frames that
      // is the eighth frame, and the mean covers all 8192 samples.
      if (c->levelSamples >= static_cast<int64_t>(kLevelSeconds * c->rate)) {
        const double rms = std::sqrt(c->levelPower / static_cast<double>(c->levelSamples));
        c->state.levelDbfs = zq_events::rmsToDbfs(static_cast<float>(rms));
        c->levelPower = 0;
        c->levelSamples = 0;
      }
      if (c->recorder) c->recorder->frame(index, p_samples);
    }
    queueClips(*c);
  };
  p_output->analysis = [c] {
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->state.analyses;
  };
  // Tells the recorder the stream ended, then queues any clips it now reports finished.
  p_output->closed = [this, c] {
    {
      std::lock_guard<std::mutex> lock(c->mutex);
      if (c->recorder) c->recorder->streamClosed();
    }
    queueClips(*c);
  };
}

IncidentNote History::incident(const std::string &name, const zqEventsIncident &incident, const std::string &reason) {
  std::shared_ptr<Camera> c = camera(name);
  const bool opened = incident.state == ZQ_EVENTS_STATE_OPENED;
  const double now = wallNow();
  double seconds_ago_start = 0;
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    // Stream time since the incident began: recorder position over rate minus the incident's
    // start, at least 0. Position 160000 at 16000 Hz is 10 s; a start of 7.5 gives 2.5 s ago.
    // Without a recorder it stays 0.
    if (c->rate > 0 && c->recorder) {
      const double position = static_cast<double>(c->recorder->position()) / c->rate;
      seconds_ago_start = std::max(0.0, position - incident.start);
    }
  }
  OpenIncident open;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto key = std::make_pair(name, static_cast<int64_t>(incident.id));
    auto it = m_open.find(key);
    // The first record seen for a camera and analysis id, opened or ended, takes the next id and a
    // wall start; an opened one is kept for its ended record to reuse, an ended one with no opened
    // one is numbered once and not kept.
    if (it != m_open.end()) {
      open = it->second;
      if (!opened) m_open.erase(it);
    } else {
      open.id = ++m_lastId;
      open.wallStart = now - seconds_ago_start;
      if (m_config.clips.enabled) {
        // The clip's name uses the wall start truncated to whole seconds.
        open.clip = clipPath(m_clipsFolder, name, static_cast<std::time_t>(open.wallStart), open.id,
                             labelOf(incident), m_config.clips.format);
      }
      if (opened) m_open[key] = open;
    }
  }
  {
    std::lock_guard<std::mutex> lock(c->mutex);
    if (c->recorder) {
      if (opened) {
        c->recorder->opened(incident.id, incident.startFrame);
      } else {
        c->recorder->ended(incident.id, incident.startFrame, incident.endFrame, !reason.empty(), open.clip);
      }
    }
    // Classified incidents are counted under their label, loud ones under "loud".
    const std::string label = incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? labelOf(incident) : "loud";
    if (opened) {
      c->open[incident.id] = label;
    } else {
      c->open.erase(incident.id);
      ++c->state.incidents[label];
    }
    // Rebuilt from the camera's map each time, so the page lists open labels in analysis-id order.
    c->state.open.clear();
    for (const auto &entry : c->open) c->state.open.push_back(entry.second);
  }
  if (!opened) {
    StoredIncident record;
    record.id = open.id;
    record.camera = name;
    record.label = labelOf(incident);
    record.kind = incident.kind == ZQ_EVENTS_KIND_CLASSIFIED ? "classified" : "loud";
    record.start = open.wallStart;
    // The stream's own time measures the incident: a source read faster
    // than real time (a recording) would stretch or shrink the wall clock's.
    record.end = open.wallStart + std::max(0.0, incident.end - incident.start);
    record.peakConfidence = incident.peakConfidence;
    record.peakDbfs = incident.peakDbfs;
    record.reason = reason;
    record.clip = open.clip;
    // A failed store is only logged; the note is still returned, so the reporter carries an id
    // with no stored row.
    const std::string problem = m_store->add(record, now);
    if (!problem.empty()) {
      logError(name, "incident " + std::to_string(open.id) + " not stored: " + problem);
    }
    // Ending an incident may complete a clip in the recorder, so it is queued here.
    queueClips(*c);
  }
  return {open.id, open.clip};
}

// Clips are taken under the camera lock and queued under m_clipMutex; the two locks are never held
// together.
void History::queueClips(Camera &c) {
  std::vector<FinishedClip> clips;
  int rate = 0;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.recorder) return;
    clips = c.recorder->takeFinished();
    rate = c.rate;
  }
  if (clips.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_clipMutex);
    // Each clip is checked on its own against 19,200,000 samples, so after one is dropped a
    // shorter one may still fit.
    for (FinishedClip &clip : clips) {
      // A disk too slow for the cameras: clips wait in memory up to a
      // bound, then new ones are dropped (told once) rather than memory
      // growing without end.
      if (m_queuedSamples + clip.samples.size() > kMaxQueuedSamples) {
        if (!m_warnedQueue) {
          logError(c.state.name, "clips are made faster than the disk takes them; " + clip.path +
                                     " dropped, later drops are not told");
          m_warnedQueue = true;
        }
        continue;
      }
      m_queuedSamples += clip.samples.size();
      m_clipQueue.push_back({c.state.name, rate, std::move(clip)});
    }
  }
  m_clipWake.notify_all();
}

void History::clipWriter() {
  // Zero makes the first job sweep.
  std::time_t last_sweep = 0;
  std::unique_lock<std::mutex> lock(m_clipMutex);
  while (true) {
    m_clipWake.wait(lock, [this] { return m_clipStop || !m_clipQueue.empty(); });
    if (m_clipQueue.empty()) break;  // stopping, and nothing left to write
    ClipJob job = std::move(m_clipQueue.front());
    m_clipQueue.pop_front();
    // Busy from taking a job until its bookkeeping is done, so flushClips cannot return while a
    // clip is popped but unwritten.
    m_clipBusy = true;
    // Encoding, the disk write and the sweep run unlocked, so cameras can keep queueing meanwhile.
    lock.unlock();
    const std::string problem =
        writeClip(job.clip.path, m_config.clips.format, job.clip.samples.data(), job.clip.samples.size(), job.rate);
    const std::time_t now = std::time(nullptr);
    // The sweep walks every clip: often enough to hold the limits, not per clip.
    const bool sweep = now - last_sweep >= kSweepIntervalSeconds;
    if (sweep) {
      sweepClips(m_clipsFolder, m_config.retention, now, false);
      last_sweep = now;
    }
    lock.lock();
    m_queuedSamples -= job.clip.samples.size();
    m_clipBusy = false;
    // Told once: a full disk would otherwise say so with every incident.
    if (!problem.empty() && !m_warnedClip) {
      logError(job.camera, "clip not written (" + problem + "); later failures are not told");
      m_warnedClip = true;
    }
    // Wakes flushClips, whose condition may now hold.
    m_clipWake.notify_all();
  }
}

void History::flushClips() {
  std::unique_lock<std::mutex> lock(m_clipMutex);
  m_clipWake.wait(lock, [this] { return m_clipQueue.empty() && !m_clipBusy; });
}

// reconnects counts changes to "online" after the first one; repeated "online" reports count
// nothing.
void History::status(const std::string &name, const std::string &status, const std::string &reason) {
  std::shared_ptr<Camera> c = camera(name);
  std::lock_guard<std::mutex> lock(c->mutex);
  if (status == "online" && c->state.status != "online") {
    if (c->everOnline) ++c->state.reconnects;
    c->everOnline = true;
  }
  c->state.status = status;
  c->state.reason = status == "online" ? std::string() : reason;
}

// Open-incident entries go too, so a camera of the same name added later numbers its incidents
// afresh.
void History::forget(const std::string &camera) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cameras.erase(camera);
  for (auto it = m_open.begin(); it != m_open.end();) {
    it = it->first.first == camera ? m_open.erase(it) : std::next(it);
  }
}

void History::setMqttCounters(std::function<MqttCounters()> counters) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mqtt = std::move(counters);
}

// Pointers are copied under m_mutex and each camera is then locked alone, so m_mutex and a camera
// lock are never held together.
std::vector<CameraState> History::cameras() const {
  std::vector<std::shared_ptr<Camera>> list;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &entry : m_cameras) list.push_back(entry.second);
  }
  std::vector<CameraState> states;
  for (const auto &c : list) {
    std::lock_guard<std::mutex> lock(c->mutex);
    states.push_back(c->state);
  }
  return states;
}

// The counters function is called outside m_mutex.
MqttCounters History::mqtt() const {
  std::function<MqttCounters()> counters;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    counters = m_mqtt;
  }
  return counters ? counters() : MqttCounters{};
}

}  // namespace zq_watch
