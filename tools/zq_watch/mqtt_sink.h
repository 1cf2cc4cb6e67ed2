// zq-watch's connection to an MQTT broker (libmosquitto): QoS 1 messages
// through a bounded queue that holds them while the broker is away (the
// oldest dropped and counted when it overflows), a retained availability
// topic with a last will, and reconnects with capped exponential backoff.
#ifndef ZQ_TOOLS_ZQ_WATCH_MQTT_SINK_H_
#define ZQ_TOOLS_ZQ_WATCH_MQTT_SINK_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bounded_queue.h"
#include "watch_config.h"

struct mosquitto;
struct mosquitto_message;

namespace zq_watch {

struct MqttMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
};

class MqttSink {
 public:
  // Messages published directly each time the connection is (re)made, after
  // "online" (retained discovery configs, current camera statuses).
  using OnConnect = std::function<std::vector<MqttMessage>()>;

  // A retained message that arrived on a subscription (see subscribe).
  using OnRetained = std::function<void(const std::string &topic, const std::string &payload)>;

  // Prepares the client; nothing is sent before start(). Throws
  // std::runtime_error when libmosquitto refuses the settings (TLS files
  // included).
  MqttSink(const MqttConfig &config, OnConnect on_connect);
  ~MqttSink();
  MqttSink(const MqttSink &) = delete;
  MqttSink &operator=(const MqttSink &) = delete;

  // Subscribes to filters on every connection and hands the retained
  // messages that arrive to on_retained (on libmosquitto's thread). Call
  // before start().
  void subscribe(std::vector<std::string> filters, OnRetained on_retained);

  // Connects in the background; returns at once. A broker that is not there
  // yet is retried until stop().
  void start();

  // Queues a message (QoS 1). Never blocks; when the queue is full the
  // oldest queued message is dropped. Thread-safe.
  void publish(MqttMessage message);

  // Sends what is queued (waiting at most drain_seconds for the broker to
  // acknowledge it), publishes "offline" on the availability topic and
  // disconnects. Returns the messages the broker did not acknowledge (still
  // queued, or sent without an acknowledgement) and logs their count with
  // the dropped ones. Idempotent: later calls return the first count.
  uint64_t stop(double drain_seconds);

  // "<prefix>/status": "online" (retained) while connected, "offline" as the
  // last will and after stop().
  std::string availabilityTopic() const { return m_config.prefix + "/status"; }

  // Messages dropped so far because the queue was full.
  uint64_t dropped() const { return m_queue.dropped(); }
  // Messages waiting for the broker.
  uint64_t queued() const { return m_queue.size(); }
  // Messages the broker acknowledged.
  uint64_t sent() const { return m_sent.load(); }
  // True while the broker has accepted the connection.
  bool connected() const { return m_connected.load(); }

 private:
  static void onConnect(struct mosquitto *p_mosq, void *p_self, int rc);
  static void onDisconnect(struct mosquitto *p_mosq, void *p_self, int rc);
  static void onPublish(struct mosquitto *p_mosq, void *p_self, int mid);
  static void onMessage(struct mosquitto *p_mosq, void *p_self, const struct mosquitto_message *p_message);
  void sendLoop();
  bool firstConnect();

  MqttConfig m_config;
  OnConnect m_onConnect;
  struct mosquitto *m_mosq = nullptr;
  BoundedQueue<MqttMessage> m_queue;
  std::thread m_sender;
  std::atomic<bool> m_connected{false};
  std::atomic<uint64_t> m_sent{0};
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stopped{false};
  bool m_loopRunning = false;  // set by the sender thread before stop() joins it
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::set<int> m_inflight;  // ids handed to libmosquitto, not yet acknowledged (m_mutex)
  uint64_t m_unsent = 0;      // counted by stop()
  std::vector<std::string> m_filters;
  OnRetained m_onRetained;
  bool m_reportedDown = false;
};

// Wraps libmosquitto's process-wide set-up: construct one before any
// MqttSink and keep it until they are gone.
class MosquittoLibrary {
 public:
  MosquittoLibrary();
  ~MosquittoLibrary();
};

}  // namespace zq_watch

#endif  // ZQ_TOOLS_ZQ_WATCH_MQTT_SINK_H_
