// The MQTT sink against a mosquitto broker the test starts on 127.0.0.1:
// messages from several camera threads all arrive once, with the retained
// availability online then offline; without a broker the queue keeps only
// the newest messages, counts the rest, and stopping does not hang.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqtt_sink.h"

// posix_spawn needs an environment array for the broker, and the test hands on its own through
// environ.
extern char **environ;

namespace zq_watch {
namespace {

using std::chrono::milliseconds;

// Binds to loopback with port 0, since the zeroed address leaves sin_port at 0, so the kernel
// picks an unused port. getsockname reads that port back before the socket is closed, and the
// number is then given to the broker and the sink.
int freePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Returns true only if a TCP connect to the loopback port succeeds. Broker::ready polls this to
// learn when mosquitto has bound its listener.
bool listening(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Polls condition every 50 ms, at most `tries` times.
template <typename F>
bool eventually(F condition, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  // One last check after the final sleep, so with the default 200 tries the condition is evaluated
  // 201 times over about 10 s.
  return condition();
}

// Runs mosquitto as a child process, with a configuration file in the build folder named after the
// port. The destructor terminates and reaps the child and deletes that file.
class Broker {
 public:
  explicit Broker(int port) : m_port(port) {
    m_config = std::string(ZQ_BUILD_DIR) + "/tests/zq_watch_mqtt_test_" + std::to_string(port) + ".conf";
    std::ofstream(m_config) << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest none\n";
    const std::string program = ZQ_MOSQUITTO;
    std::vector<char *> argv = {const_cast<char *>(program.c_str()), const_cast<char *>("-c"),
                                const_cast<char *>(m_config.c_str()), nullptr};
    // If the spawn fails, m_pid stays -1. ready() then fails at once and the destructor sends no
    // signal.
    if (posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
  }
  // Waiting on the child after SIGTERM reaps it and ensures the broker has exited before the test
  // that owns it returns.
  ~Broker() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
    std::remove(m_config.c_str());
  }
  bool ready() const { return m_pid > 0 && eventually([this] { return listening(m_port); }); }
  // A broker that stops answering while its connections stay open.
  void pause(bool paused) { kill(m_pid, paused ? SIGSTOP : SIGCONT); }

 private:
  int m_port;
  pid_t m_pid = -1;
  std::string m_config;
};

// A plain libmosquitto subscriber that records what it receives.
class Subscriber {
 public:
  // The capture-less lambdas convert to C callbacks and get this object back through the userdata
  // pointer. Messages arrive on libmosquitto's loop thread, hence the mutex around m_received. The
  // QoS 1 subscription is queued before the loop starts, and m_subscribed flips once the broker
  // acknowledges it.
  Subscriber(int port, const std::string &filter) {
    m_mosq = mosquitto_new(nullptr, true, this);
    mosquitto_message_callback_set(m_mosq, [](mosquitto *, void *p_self, const mosquitto_message *p_message) {
      auto *self = static_cast<Subscriber *>(p_self);
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_received.emplace_back(p_message->topic, std::string(static_cast<const char *>(p_message->payload),
                                                                   static_cast<size_t>(p_message->payloadlen)));
    });
    mosquitto_subscribe_callback_set(m_mosq, [](mosquitto *, void *p_self, int, int, const int *) {
      static_cast<Subscriber *>(p_self)->m_subscribed = true;
    });
    mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
    mosquitto_subscribe(m_mosq, nullptr, filter.c_str(), 1);
    mosquitto_loop_start(m_mosq);
  }
  // The disconnect comes first so that mosquitto_loop_stop, called with force false, can wait for
  // the loop thread to end on its own before the client is destroyed.
  ~Subscriber() {
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
  }
  bool subscribed() const { return eventually([this] { return m_subscribed.load(); }); }
  // Returns a copy taken under the lock, so callers can iterate while the loop thread keeps
  // appending.
  std::vector<std::pair<std::string, std::string>> received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  size_t count(const std::string &topic) {
    size_t n = 0;
    // The comparison's bool adds 1 for each match and 0 otherwise.
    for (const auto &m : received()) n += m.first == topic;
    return n;
  }

 private:
  mosquitto *m_mosq;
  std::atomic<bool> m_subscribed{false};
  std::mutex m_mutex;
  std::vector<std::pair<std::string, std::string>> m_received;
};

// The prefix "zqt" puts every topic under the subscriber's filter "zqt/#", including "zqt/status".
// A client id derived from the port keeps the sinks of different tests apart on the broker.
MqttConfig configFor(int port, size_t queue) {
  MqttConfig config;
  config.enabled = true;
  config.host = "127.0.0.1";
  config.port = port;
  config.prefix = "zqt";
  config.clientId = "zq-watch-test-" + std::to_string(port);
  config.queueLimit = queue;
  config.retry = {1, 2};
  return config;
}

TEST(MqttSink, MessagesFromManyThreadsArriveOnceBetweenOnlineAndOffline) {
  static MosquittoLibrary library;
  const int port = freePort();
  Broker broker(port);
  ASSERT_TRUE(broker.ready()) << "mosquitto did not start on port " << port;
  Subscriber subscriber(port, "zqt/#");
  ASSERT_TRUE(subscriber.subscribed());

  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  {
    // The second argument gives the messages to publish on each connection. Here it is one
    // "zqt/hello", which the end of the test expects exactly once.
    MqttSink sink(configFor(port, 10000), [] { return std::vector<MqttMessage>{{"zqt/hello", "again", false}}; });
    sink.start();
    std::vector<std::thread> cameras;
    for (int t = 0; t < kThreads; ++t) {
      cameras.emplace_back([&sink, t] {
        for (int i = 0; i < kEach; ++i) sink.publish({"zqt/cam" + std::to_string(t) + "/events", std::to_string(i)});
      });
    }
    for (auto &t : cameras) t.join();
    // Waits for all 4 × 200 = 800 events, plus the "online" status and the hello message.
    ASSERT_TRUE(eventually([&] { return subscriber.count("zqt/status") >= 1 && subscriber.received().size() >=
                                                                                  kThreads * kEach + 2u; }));
    EXPECT_EQ(sink.dropped(), 0u);
    EXPECT_EQ(sink.stop(5), 0u);
  }
  // The sink has been destroyed by now, so its "offline" status should arrive as a second status
  // message.
  ASSERT_TRUE(eventually([&] { return subscriber.count("zqt/status") >= 2; }));
  const auto received = subscriber.received();
  std::set<std::pair<std::string, std::string>> events;
  std::vector<std::string> availability;
  for (const auto &m : received) {
    if (m.first == "zqt/status") {
      availability.push_back(m.second);
    } else if (m.first != "zqt/hello") {
      events.insert(m);
    }
  }
  // Every one of the 800 camera/index pairs is distinct, so a set of 800 means each one arrived.
  EXPECT_EQ(events.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(availability, (std::vector<std::string>{"online", "offline"}));
  EXPECT_EQ(subscriber.count("zqt/hello"), 1u);  // the connect messages, once per connection
}

TEST(MqttSink, WithoutABrokerKeepsTheNewestAndStopsPromptly) {
  static MosquittoLibrary library;
  MqttSink sink(configFor(freePort(), 5), nullptr);  // nothing listens there
  sink.start();
  // With a queue limit of 5, the 20 publishes keep the newest 5 (payloads 15 to 19) and drop 15.
  for (int i = 0; i < 20; ++i) sink.publish({"zqt/cam/events", std::to_string(i)});
  EXPECT_EQ(sink.dropped(), 15u);
  EXPECT_FALSE(sink.connected());
  EXPECT_EQ(sink.stop(5), 5u);  // returns: the sender's retry wait is interrupted; the 5 kept are not sent
  EXPECT_EQ(sink.dropped(), 15u);
}

// A broker stopped by SIGSTOP keeps its TCP connection open but acknowledges nothing. The sink
// must still report those messages as unsent when it stops.
TEST(MqttSink, MessagesTheBrokerNeverAcknowledgedAreCountedAtStop) {
  static MosquittoLibrary library;
  const int port = freePort();
  Broker broker(port);
  ASSERT_TRUE(broker.ready()) << "mosquitto did not start on port " << port;
  MqttSink sink(configFor(port, 100), nullptr);
  sink.start();
  ASSERT_TRUE(eventually([&] { return sink.connected(); }));
  // The connection stays up but nothing is acknowledged: the messages leave
  // the queue for the socket and would count as sent.
  broker.pause(true);
  for (int i = 0; i < 16; ++i) sink.publish({"zqt/cam/events", std::to_string(i)});
  const uint64_t unsent = sink.stop(1);
  // A stopped process leaves SIGTERM pending, so without SIGCONT the destructor's waitpid would
  // wait for ever.
  broker.pause(false);
  EXPECT_EQ(unsent, 16u);
  EXPECT_EQ(sink.stop(1), 16u);  // idempotent
}

}  // namespace
}  // namespace zq_watch
