// The runner's shared state, used by the control session (runner.cpp) and by
// the relays (relay.cpp).
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "client/async.hpp"
#include "client/runner.hpp"
#include "client/wire.hpp"

namespace lunvar::client {

inline constexpr int MaxRelays = 128;
inline constexpr size_t MaxHeldAnnouncements = 1024;

struct Runner::State : std::enable_shared_from_this<Runner::State> {
  State(asio::any_io_executor ex, CancelToken parent, config::Server s, std::string tok,
        std::string id, security::TLSConfiguration t, Hooks h, Timings tm)
      : executor(ex),
        strand(asio::make_strand(ex)),
        Server(std::move(s)),
        Token(std::move(tok)),
        ClientID(std::move(id)),
        TLS(std::move(t)),
        hooks(std::move(h)),
        timings(tm),
        ctx(parent.Child()) {}

  asio::any_io_executor executor;
  Strand strand;  // the runner's own task, its control sessions and heartbeats
  config::Server Server;
  std::string Token;
  std::string ClientID;
  security::TLSConfiguration TLS;
  Hooks hooks;
  Timings timings;

  std::mutex mu;  // guards conns
  std::unordered_map<Closer*, std::shared_ptr<Closer>> conns;
  CancelToken ctx;
  std::atomic<int> freeSlots{MaxRelays};
  WaitGroup workers;
  std::atomic<bool> started{false};

  void Stop();
  bool track(const CancelToken& token, std::shared_ptr<Closer> conn);
  void untrack(const std::shared_ptr<Closer>& conn);
  void closeConnections();
  bool tryTakeSlot();
  void freeSlot() { ++freeSlots; }

  // TCP + TLS to the server within the dial limit, abandoned when `token` is
  // cancelled; the connection lives on `strand` and is tracked. Every dial
  // keeps the sessions the server issues; a work connection offers the last
  // one (the control connection always makes a full, pinned handshake).
  asio::awaitable<Result<std::shared_ptr<Wire>>> dial(const CancelToken& token, Strand strand,
                                                      bool work = false);
  asio::awaitable<Status> session();
  asio::awaitable<void> heartbeat(CancelToken token, std::shared_ptr<Wire> control);
  asio::awaitable<void> Run();
};

// The reason text of a refusal or kick.
std::string reason(const protocol::Message& message);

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
  std::shared_ptr<Runner::State> runner_;
  CancelToken session_;
  std::shared_ptr<Wire> control_;
  std::mutex channelsMu_;
  std::unordered_map<std::string, bool> channels_;
};

// Sends `message` on `wire` from a detached task, ignoring the outcome.
void sendDetached(std::shared_ptr<Wire> wire, protocol::Message message);

}  // namespace lunvar::client
