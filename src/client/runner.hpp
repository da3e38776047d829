// A Runner keeps one tunnel server connected while it is wanted: dial over
// pinned TLS, authenticate, report tunnels, serve announced visitors through
// work connections, send heartbeats, and reconnect on the 2/4/8/16/32 s
// schedule until a fatal error, a refused reconnect or Stop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "client/hooks.hpp"
#include "common/cancel.hpp"
#include "common/timings.hpp"
#include "config/server.hpp"
#include "security/tls.hpp"

namespace lunvar::client {

class Dialer;
class NetworkChanges;

// Everything a runner is made of.
struct RunnerOptions {
  boost::asio::any_io_executor executor;
  // Where each new relay runs, called once per relay; `executor` when empty.
  std::function<boost::asio::any_io_executor()> relayExecutors;
  CancelToken parent;  // cancelling it stops the runner too
  config::Server server;
  std::string token;     // sent as clientKey
  std::string clientID;  // sent as clientId; may be empty
  security::TLSConfiguration tls;
  Hooks hooks;
  Timings timings;
  // How control and work connections reach the server; direct when null.
  std::shared_ptr<const Dialer> dialer;
  // Network changes and resumes: they cut a back-off wait short and make an
  // online session send a heartbeat at once. None when null.
  std::shared_ptr<NetworkChanges> networkChanges;
};

class Runner {
 public:
  ~Runner();

  // The reconnect loop; completes when the runner is finished for good. Run
  // once. On every way out the runner is stopped.
  boost::asio::awaitable<void> Run();
  // Starts Run on the runner's executor; `done` (optional) is called when it ends.
  void Start(std::function<void()> done = {});
  // Cancels the runner and closes every open connection. Any thread, any time,
  // any number of times.
  void Stop();
  // Blocks the calling thread until every work-connection task has ended.
  // Never call it from the executor's own threads.
  void Wait();

  const config::Server& server() const;

  struct State;  // shared with the runner's tasks

 private:
  friend std::shared_ptr<Runner> NewRunner(RunnerOptions options);
  explicit Runner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Stores the options and derives the runner's token from the parent; starts nothing.
std::shared_ptr<Runner> NewRunner(RunnerOptions options);

}  // namespace lunvar::client
