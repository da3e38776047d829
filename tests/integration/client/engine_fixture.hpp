// One Runner against the substitute tunnel server on loopback, with recording
// hooks, for the engine's integration tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/dial.hpp"
#include "client/network_changes.hpp"
#include "client/network_pool.hpp"
#include "client/runner.hpp"
#include "common/timings.hpp"
#include "loopback.hpp"
#include "security/tls.hpp"
#include "support/recording_hooks.hpp"
#include "tunnel_server.hpp"

namespace lunvar::test {

// StartServer and StartRunner both use this token, which is why the runner is accepted without
// further setup.
inline constexpr char kToken[] = "token-abc";

// Remote port 0 lets the server pick a free port, so tests ask TunnelPort for the real one.
inline protocol::RemoteConfig TcpTunnel(uint16_t localPort, std::string remark = "web") {
  return {0, localPort, "127.0.0.1", std::move(remark), "TCP", "", ""};
}
inline protocol::RemoteConfig UdpTunnel(uint16_t localPort, std::string remark = "dns") {
  return {0, localPort, "127.0.0.1", std::move(remark), "UDP", "", ""};
}

// Timings with the named durations scaled down to 1/100 and every other one
// at its default, so that what a test does not look at cannot time out under load.
inline Timings Fast(std::initializer_list<Duration Timings::*> fields) {
  Timings t;
  // Multiplying by 0.01 gives a floating-point duration, hence the cast back, which cuts off any
  // fraction of a tick. A field of 30 s would become 300 ms.
  for (auto f : fields) t.*f = std::chrono::duration_cast<Duration>(t.*f * 0.01);
  return t;
}

// Call order matters: StartServer comes before StartRunner, which reads the server's address. The
// optional members, such as dialer_, relayExecutors_ and hooksOverride_, are read while the runner
// is built, so a test sets them before that.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the guard, run() would return at once, as no work exists until a test starts the
    // runner.
    guard_.emplace(io_.get_executor());
    // With two threads, unrelated handlers may run at the same time, so state that hooks touch
    // needs a lock.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Empty when the test started no runner or has already released it. The runner is stopped and
    // released while the threads still serve io_, because its shutdown needs them to run its
    // handlers.
    if (runner_) {
      runner_->Stop();
      EXPECT_TRUE(WaitFinished()) << "Run did not end after Stop";
      runner_->Wait();
    }
    runner_.reset();
    guard_.reset();
    io_.stop();
    // Joining comes before the members are destroyed: a std::thread destroyed while joinable
    // terminates the program.
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  // A server with one account (kToken) holding `tunnels`.
  void StartServer(std::vector<protocol::RemoteConfig> tunnels, devserver::Options o = {},
                   std::vector<std::string> remoteResult = {}) {
    // Appended, so accounts already in the options are kept.
    o.accounts.push_back({kToken, std::move(tunnels), std::move(remoteResult)});
    auto s = devserver::TunnelServer::Start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().text();
    server_ = std::move(s.value());
  }

  void StartRunner(Timings timings = {}, std::string clientID = "client-1") {
    auto tls = security::TLSConfig();
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    runner_ = client::NewRunner({.executor = io_.get_executor(),
                                 .relayExecutors = relayExecutors_,
                                 .server = {"server-1", "测试服务器", server_->address()},
                                 .token = kToken,
                                 .clientID = std::move(clientID),
                                 .tls = *tls,
                                 .hooks = Hooks(),
                                 .timings = timings,
                                 .dialer = dialer_,
                                 .networkChanges = networkChanges_});
    runner_->Start([this] {
      {
        // The lock is released before notifying, so a woken waiter need not block on it. The flag
        // is never reset, so a fixture observes one run only.
        std::lock_guard lock(doneMu_);
        finished_ = true;
      }
      doneCv_.notify_all();
    });
  }

  client::Hooks Hooks() {
    client::Hooks h = hooks_.hooks();
    // The override receives the recording hooks and may wrap one, keeping a copy to call, so that
    // recording goes on.
    if (hooksOverride_) hooksOverride_(h);
    return h;
  }

  bool WaitFinished(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(doneMu_);
    // The predicate also covers a run that ended before the call; false means the timeout passed
    // first.
    return doneCv_.wait_for(lock, timeout, [this] { return finished_; });
  }
  bool finished() {
    std::lock_guard lock(doneMu_);
    return finished_;
  }

  // Starts the runner and waits until it is online.
  void Online(Timings timings = {}) {
    StartRunner(timings);
    ASSERT_TRUE(hooks_.WaitState("online")) << "never online";
  }

  // Frames the server received that match.
  std::vector<devserver::Record> Received(
      const std::function<bool(const devserver::Record&)>& pred) const {
    std::vector<devserver::Record> out;
    for (auto& r : server_->Records()) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  }
  bool WaitReceived(const std::function<bool(const devserver::Record&)>& pred, size_t count = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    // Counts from the start of the server's records, earlier matches included: to wait for a
    // second frame of a kind, pass 2.
    return server_->WaitFor(
        [&](const std::vector<devserver::Record>& records) {
          size_t n = 0;
          for (const auto& r : records) n += pred(r);
          return n >= count;
        },
        timeout);
  }

  // Declared first and so destroyed last, since the guard and the runner hold executors that refer
  // to it.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  std::unique_ptr<devserver::TunnelServer> server_;
  RecordingHooks hooks_;
  std::shared_ptr<client::Runner> runner_;
  std::shared_ptr<const client::Dialer> dialer_;  // direct when null
  std::shared_ptr<client::NetworkChanges> networkChanges_;
  std::function<boost::asio::any_io_executor()> relayExecutors_;  // io_ when empty
  std::function<void(client::Hooks&)> hooksOverride_;              // changes the recording hooks
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool finished_ = false;
};

inline auto ControlFrame(int32_t type) {
  return [type](const devserver::Record& r) { return devserver::IsControl(r, type); };
}
// An empty channel matches frames of any channel. The arguments are captured by value, so the
// predicate may outlive this call.
inline auto WorkFrame(int32_t type, std::string channel = {}) {
  return [type, channel](const devserver::Record& r) {
    return devserver::IsWork(r, type) && (channel.empty() || r.channelId == channel);
  };
}

}  // namespace lunvar::test
