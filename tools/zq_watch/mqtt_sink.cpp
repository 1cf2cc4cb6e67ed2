/*
 * Publishes zq-watch's messages to an MQTT broker through libmosquitto, with a bounded queue in
 * front. The constructor configures the client, including a retained "offline" will on the
 * availability topic. start() launches sendLoop on m_sender, which makes the first connection
 * itself and then starts libmosquitto's loop thread for reconnects and callbacks. The callbacks
 * run on that thread, update m_connected and m_inflight and wake m_changed, on which sendLoop,
 * firstConnect and stop wait; m_mutex guards m_inflight and m_reportedDown. stop() drains what it
 * can, publishes "offline", disconnects and counts what never reached the broker.
 */
#include "mqtt_sink.h"

#include <mosquitto.h>

#include <chrono>
#include <cmath>
#include <algorithm>
#include <stdexcept>

#include "backoff.h"
#include "watch_log.h"

namespace zq_watch {
namespace {

// Messages handed to libmosquitto at once: it keeps these itself (and
// resends them after a reconnect); the rest waits in our bounded queue.
constexpr size_t kMaxInflight = 64;
// QoS 1 for every message: the broker acknowledges each one, and onPublish then clears it from
// m_inflight.
constexpr int kQos = 1;

}  // namespace

// Pairs mosquitto_lib_init and mosquitto_lib_cleanup with this object's lifetime.
MosquittoLibrary::MosquittoLibrary() { mosquitto_lib_init(); }
MosquittoLibrary::~MosquittoLibrary() { mosquitto_lib_cleanup(); }

MqttSink::MqttSink(const MqttConfig &config, OnConnect on_connect)
    : m_config(config), m_onConnect(std::move(on_connect)), m_queue(config.queueLimit) {
  // Clean session is on, and this object is the user data through which the static callbacks below
  // find their MqttSink.
  m_mosq = mosquitto_new(config.clientId.c_str(), true, this);
  if (m_mosq == nullptr) throw std::runtime_error("mqtt: the client could not be created");
  mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  // A throwing constructor runs no destructor, so each failure path destroys the client itself
  // before throwing.
  if (!config.username.empty() &&
      mosquitto_username_pw_set(m_mosq, config.username.c_str(),
                                config.password.empty() ? nullptr : config.password.c_str()) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m_mosq);
    throw std::runtime_error("mqtt: the user name was refused");
  }
  if (config.tls.enabled()) {
    const MqttTls &t = config.tls;
    auto text = [](const std::string &value) { return value.empty() ? nullptr : value.c_str(); };
    const int rc = mosquitto_tls_set(m_mosq, text(t.caFile), text(t.caPath), text(t.certFile), text(t.keyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      mosquitto_destroy(m_mosq);
      throw std::runtime_error(std::string("mqtt: the TLS settings were refused: ") + mosquitto_strerror(rc));
    }
  }
  const std::string offline = "offline";
  // The broker publishes this retained "offline" if the connection is lost without a proper
  // disconnect.
  if (mosquitto_will_set(m_mosq, availabilityTopic().c_str(), static_cast<int>(offline.size()), offline.data(), kQos,
                         true) != MOSQ_ERR_SUCCESS) {
    mosquitto_destroy(m_mosq);
    throw std::runtime_error("mqtt: the availability topic '" + availabilityTopic() + "' was refused");
  }
  // libmosquitto takes whole seconds: initial 0.5 and max 30.2 become 1 and 31, and max is never
  // below initial; the last argument makes the delay grow exponentially.
  const unsigned initial = static_cast<unsigned>(std::max(1.0, std::ceil(config.retry.initial)));
  const unsigned max = static_cast<unsigned>(std::max<double>(initial, std::ceil(config.retry.max)));
  mosquitto_reconnect_delay_set(m_mosq, initial, max, true);
  mosquitto_connect_callback_set(m_mosq, &MqttSink::onConnect);
  mosquitto_disconnect_callback_set(m_mosq, &MqttSink::onDisconnect);
  mosquitto_publish_callback_set(m_mosq, &MqttSink::onPublish);
  mosquitto_message_callback_set(m_mosq, &MqttSink::onMessage);
}

// These are read on libmosquitto's thread at every connect without m_mutex, so they are set before
// start().
void MqttSink::subscribe(std::vector<std::string> filters, OnRetained on_retained) {
  m_filters = std::move(filters);
  m_onRetained = std::move(on_retained);
}

void MqttSink::onMessage(struct mosquitto *, void *p_self, const struct mosquitto_message *p_message) {
  auto *self = static_cast<MqttSink *>(p_self);
  // Only retained messages reach m_onRetained; live ones on the same topics are ignored.
  if (!p_message->retain || !self->m_onRetained || p_message->topic == nullptr) return;
  // A negative payloadlen is treated as an empty payload.
  const std::string payload(static_cast<const char *>(p_message->payload),
                            static_cast<size_t>(std::max(0, p_message->payloadlen)));
  self->m_onRetained(p_message->topic, payload);
}

MqttSink::~MqttSink() {
  // Zero drain time: whatever is still queued is counted as unsent at once.
  stop(0);
  mosquitto_destroy(m_mosq);
}

void MqttSink::start() {
  // Only the first call starts the sender thread.
  if (m_started.exchange(true)) return;
  m_sender = std::thread(&MqttSink::sendLoop, this);
}

bool MqttSink::firstConnect() {
  // libmosquitto's loop thread reconnects a connection it once made; the
  // first attempt, refused at once when the broker is not up yet, is ours
  // to repeat.
  Backoff backoff(m_config.retry.initial, m_config.retry.max);
  bool reported = false;
  while (!m_stopped) {
    // Success only means the attempt began; whether the broker accepts arrives later in onConnect.
    const int rc = mosquitto_connect_async(m_mosq, m_config.host.c_str(), m_config.port, m_config.keepalive);
    if (rc == MOSQ_ERR_SUCCESS) {
      mosquitto_loop_start(m_mosq);
      m_loopRunning = true;
      return true;
    }
    const double wait = backoff.next();
    if (!reported) {
      logInfo("mqtt: " + m_config.host + ":" + std::to_string(m_config.port) + ": " + mosquitto_strerror(rc) +
              "; retrying with backoff");
      reported = true;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waiting on m_changed lets stop() end the backoff at once.
    m_changed.wait_for(lock, std::chrono::duration<double>(wait), [this] { return m_stopped.load(); });
  }
  return false;
}

void MqttSink::publish(MqttMessage message) {
  // A true result is treated as a drop, which the log below reports as the oldest messages
  // dropped.
  if (m_queue.push(std::move(message))) {
    const uint64_t dropped = m_queue.dropped();
    // Every drop is counted; the log says so at powers of two, not per message.
    if ((dropped & (dropped - 1)) == 0) {
      logInfo("mqtt: queue full (" + std::to_string(m_config.queueLimit) + " messages), " + std::to_string(dropped) +
              " oldest dropped so far");
    }
  }
  m_changed.notify_all();
}

void MqttSink::onConnect(struct mosquitto *p_mosq, void *p_self, int rc) {
  auto *self = static_cast<MqttSink *>(p_self);
  if (rc != 0) {
    logInfo(std::string("mqtt: connection refused: ") + mosquitto_connack_string(rc));
    return;
  }
  const std::string online = "online";
  // Replaces the retained will with "online" on every connect.
  mosquitto_publish(p_mosq, nullptr, self->availabilityTopic().c_str(), static_cast<int>(online.size()), online.data(),
                    kQos, true);
  if (self->m_onConnect) {
    // Messages from m_onConnect go straight to the client, ahead of the queue, and are not tracked
    // in m_inflight.
    for (const MqttMessage &m : self->m_onConnect()) {
      mosquitto_publish(p_mosq, nullptr, m.topic.c_str(), static_cast<int>(m.payload.size()), m.payload.data(), kQos,
                        m.retain);
    }
  }
  // With a clean session the broker forgets subscriptions between connections, so they are made
  // again on each connect.
  for (const std::string &filter : self->m_filters) mosquitto_subscribe(p_mosq, nullptr, filter.c_str(), kQos);
  {
    // What libmosquitto held across the outage it resends itself, under
    // the same ids: they stay in m_inflight until acknowledged.
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // Lets the next disconnect be logged again.
    self->m_reportedDown = false;
  }
  self->m_connected = true;
  logInfo("mqtt: connected to " + self->m_config.host + ":" + std::to_string(self->m_config.port));
  self->m_changed.notify_all();
}

void MqttSink::onDisconnect(struct mosquitto *, void *p_self, int rc) {
  auto *self = static_cast<MqttSink *>(p_self);
  self->m_connected = false;
  bool report = false;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // One log line per outage, and none while stop() disconnects on purpose.
    report = !self->m_reportedDown && !self->m_stopping;
    self->m_reportedDown = true;
  }
  if (report) logInfo(std::string("mqtt: disconnected (") + mosquitto_strerror(rc) + "); reconnecting with backoff");
  self->m_changed.notify_all();
}

void MqttSink::onPublish(struct mosquitto *, void *p_self, int mid) {
  auto *self = static_cast<MqttSink *>(p_self);
  // Counts acknowledged messages, including those sent outside the queue; erasing an id not in
  // m_inflight does nothing.
  ++self->m_sent;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_inflight.erase(mid);
  }
  self->m_changed.notify_all();
}

void MqttSink::sendLoop() {
  if (!firstConnect()) return;
  while (!m_stopped) {
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      // The 100 ms timeout makes the loop recheck its conditions even without a notification.
      m_changed.wait_for(lock, std::chrono::milliseconds(100), [this] {
        return m_stopped || (m_connected && m_inflight.size() < kMaxInflight && m_queue.size() > 0);
      });
      if (m_stopped) break;
      // Woken by the timeout or another change: nothing is sent while disconnected or while 64
      // messages await acknowledgement.
      if (!m_connected || m_inflight.size() >= kMaxInflight) continue;
    }
    // Zero timeout: if the queue has emptied since the check, the loop simply goes round.
    std::optional<MqttMessage> message = m_queue.pop(std::chrono::milliseconds(0));
    if (!message) continue;
    int mid = 0;
    // The id is recorded before the acknowledgement can arrive on
    // libmosquitto's thread.
    std::unique_lock<std::mutex> publishing(m_mutex);
    const int rc = mosquitto_publish(m_mosq, &mid, message->topic.c_str(), static_cast<int>(message->payload.size()),
                                     message->payload.data(), kQos, message->retain);
    if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
      // NO_CONN: the connection dropped just now; libmosquitto keeps a QoS 1
      // message and sends it after reconnecting.
      m_inflight.insert(mid);
      publishing.unlock();
    } else if (rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8) {
      publishing.unlock();
      logInfo("mqtt: message to " + message->topic + " refused: " + mosquitto_strerror(rc));
    } else {
      publishing.unlock();
      // Other errors put the message back at the head, keeping the order, and the short sleep
      // keeps the retry from spinning.
      m_queue.pushFront(std::move(*message));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

uint64_t MqttSink::stop(double drain_seconds) {
  // A call before start(), or any call after the first, only returns m_unsent as it stands.
  if (!m_started || m_stopping.exchange(true)) return m_unsent;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(drain_seconds);
  {
    // Waits at most drain_seconds for the queue and m_inflight to empty.
    std::unique_lock<std::mutex> lock(m_mutex);
    // Waiting is worth it only while the broker is there to take them.
    m_changed.wait_until(lock, deadline,
                         [this] { return !m_connected || (m_queue.size() == 0 && m_inflight.empty()); });
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);  // no lost wake-up for a waiting sender
    m_stopped = true;
  }
  m_changed.notify_all();
  // After the join nothing leaves the queue, so the counts below are final.
  if (m_sender.joinable()) m_sender.join();
  size_t unacknowledged = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    unacknowledged = m_inflight.size();
  }
  const size_t left = m_queue.size();
  // A proper disconnect keeps the broker from sending the will, so "offline" is published here and
  // its acknowledgement awaited for up to two seconds.
  if (m_connected) {
    const std::string offline = "offline";
    int mid = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (mosquitto_publish(m_mosq, &mid, availabilityTopic().c_str(), static_cast<int>(offline.size()), offline.data(),
                          kQos, true) == MOSQ_ERR_SUCCESS) {
      m_inflight.insert(mid);
      m_changed.wait_for(lock, std::chrono::seconds(2),
                         [this, mid] { return m_inflight.count(mid) == 0 || !m_connected; });
    }
  }
  // Queued messages plus those sent but never acknowledged; the offline message was added after
  // the count and is not in it.
  m_unsent = left + unacknowledged;
  if (m_unsent > 0 || m_queue.dropped() > 0) {
    logInfo("mqtt: " + std::to_string(m_unsent) + " messages not sent at exit (" + std::to_string(left) +
            " still queued, " + std::to_string(unacknowledged) + " not acknowledged by the broker), " +
            std::to_string(m_queue.dropped()) + " dropped while the broker was away");
  }
  const bool connected = m_connected;
  mosquitto_disconnect(m_mosq);
  // Without a connection the loop thread may be waiting out a reconnect
  // delay; it is stopped rather than waited for.
  if (m_loopRunning) mosquitto_loop_stop(m_mosq, !connected);
  return m_unsent;
}

}  // namespace zq_watch
