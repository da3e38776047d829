// The runner's shared state, used by the control session (runner.cpp) and by
// the relays (relay.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include <optional>

#include "client/async.hpp"
#include "client/dial.hpp"
#include "client/network_changes.hpp"
#include "client/relay_context.hpp"
#include "client/runner.hpp"
#include "client/wire.hpp"

namespace lunvar::client {

inline constexpr int MaxRelays = 128;
inline constexpr size_t MaxHeldAnnouncements = 1024;

struct Runner::State : RelayContext, std::enable_shared_from_this<Runner::State> {
  explicit State(RunnerOptions o)
      : RelayContext(std::move(o.hooks), o.timings),
        executor(o.executor),
        relayExecutors(std::move(o.relayExecutors)),
        strand(asio::make_strand(o.executor)),
        Server(std::move(o.server)),
        Token(std::move(o.token)),
        ClientID(std::move(o.clientID)),
        TLS(std::move(o.tls)),
        dialer(std::move(o.dialer)),
        networkChanges(std::move(o.networkChanges)),
        ctx(o.parent.Child()) {}

  asio::any_io_executor executor;
  std::function<asio::any_io_executor()> relayExecutors;
  Strand strand;  // the runner's own task, its control sessions and heartbeats
  config::Server Server;
  std::string Token;
  std::string ClientID;
  security::TLSConfiguration TLS;
  std::shared_ptr<const Dialer> dialer;  // never null once made by NewRunner
  std::shared_ptr<NetworkChanges> networkChanges;
  std::shared_ptr<void> subscription;  // to networkChanges

  std::mutex mu;  // guards conns
  std::unordered_map<Closer*, std::shared_ptr<Closer>> conns;
  CancelToken ctx;
  std::atomic<int> freeSlots{MaxRelays};
  WaitGroup workers;
  std::atomic<bool> started{false};

  // Waits that a network change may end early (on the strand): the back-off
  // wait and the heartbeat ticker, and when the last early end was due.
  std::shared_ptr<asio::steady_timer> backoffTimer;
  std::shared_ptr<asio::steady_timer> beatTimer;
  std::optional<Clock::time_point> lastEarly;

  void Stop();
  bool track(const CancelToken& token, std::shared_ptr<Closer> conn) override;
  void untrack(const std::shared_ptr<Closer>& conn) override;
  void closeConnections();
  bool tryTakeSlot();
  // A strand for a new relay.
  Strand relayStrand() {
    return asio::make_strand(relayExecutors ? relayExecutors() : executor);
  }
  void freeSlot() { ++freeSlots; }

  // TCP + TLS to the server within the dial limit, abandoned when `token` is
  // cancelled; the connection lives on `strand` and is tracked. Every dial
  // keeps the sessions the server issues; a work connection offers the last
  // one (the control connection always makes a full, pinned handshake).
  asio::awaitable<Result<std::shared_ptr<Wire>>> dial(const CancelToken& token, Strand strand,
                                                      bool work);
  // A relay's work connection.
  asio::awaitable<Result<std::shared_ptr<Wire>>> dial(const CancelToken& token,
                                                      Strand strand) override {
    return dial(token, strand, true);
  }
  asio::awaitable<Status> session();
  asio::awaitable<void> heartbeat(CancelToken token, std::shared_ptr<Wire> control);
  asio::awaitable<void> Run();
  // On the strand: ends the back-off wait, or brings the next heartbeat
  // forward, at most once per earlyRetryGap.
  void networkChanged();
};

// The reason text of a refusal or kick.
std::string reason(const protocol::Message& message);

class WorkDial;

// Serves the announcements of one control session (relay.cpp).
class AnnouncementHandler : public std::enable_shared_from_this<AnnouncementHandler> {
 public:
  AnnouncementHandler(std::shared_ptr<Runner::State> runner, CancelToken session,
                      std::shared_ptr<Wire> control)
      : runner_(std::move(runner)), session_(std::move(session)), control_(std::move(control)) {}
  // Starts a relay for the announcement or refuses it; returns at once.
  void handle(const protocol::Message& announcement);

 private:
  void release(const std::string& channel);
  std::shared_ptr<WorkDial> workFor();
  std::shared_ptr<Runner::State> runner_;
  CancelToken session_;
  std::shared_ptr<Wire> control_;
  std::mutex channelsMu_;
  std::unordered_map<std::string, bool> channels_;
  // The work connection kept ready for the next visitor; on the session's task.
  std::shared_ptr<WorkDial> spare_;
};

// Sends `message` on `wire` from a detached task, ignoring the outcome.
void sendDetached(std::shared_ptr<Wire> wire, protocol::Message message);

}  // namespace lunvar::client
