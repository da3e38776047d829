// A work connection dialled before its relay needs it: TCP + TLS with the
// pin check to the runner's server, tracked like every connection, and
// watched until a relay takes it. It is either the spare that a session keeps
// while visitors arrive, so that the next visitor skips the handshake, or a
// visitor's own connection, dialled while its local service is dialled.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "client/async.hpp"
#include "client/relay_context.hpp"
#include "client/wire.hpp"
#include "common/cancel.hpp"
#include "common/result.hpp"

namespace lunvar::client {

class WorkDial : public std::enable_shared_from_this<WorkDial> {
 public:
  enum class Kind {
    Spare,  // dialled ahead: when it cannot be used, its relay dials anew
    Own,    // the visitor's own: a failed dial is the relay's failure
  };

  // Starts dialling on `strand` under the session's `token`; `tasks` counts
  // the dial and the watch until they end. An unused spare is closed after
  // the timings' warmIdle.
  static std::shared_ptr<WorkDial> Start(std::shared_ptr<RelayContext> r, CancelToken token,
                                         Strand strand, Kind kind, WaitGroup& tasks);

  // The strand the connection lives on: its relay runs there.
  const Strand& strand() const { return strand_; }
  // Whether a relay may still take it (from any thread): false once its dial
  // failed or it was closed, taken or found unusable.
  bool Usable() const { return usable_; }
  // Whether its dial has ended, with or without success (from any thread).
  bool Dialled() const { return dialEnded_; }

  // On the strand, once: this connection, registered by nobody, when its dial
  // succeeded and it is still open with nothing received; otherwise (closed,
  // bytes from the server, expired) it is closed and a fresh connection is
  // dialled, as is one for a spare whose dial failed.
  asio::awaitable<Result<std::shared_ptr<Wire>>> Take();
  // From any thread: closes the connection unless a relay took it.
  void Discard();

 private:
  WorkDial(std::shared_ptr<RelayContext> r, CancelToken token, Strand strand, Kind kind);
  asio::awaitable<void> run();
  // After the watch: whether the connection is open with nothing received.
  asio::awaitable<bool> stillUnused();
  asio::awaitable<void> watchAgain(std::shared_ptr<WorkDial> self);
  // Stops the watch and waits until it has ended, letting the strand run.
  asio::awaitable<void> endWatch();
  Duration idleLimit() const;
  void closeUnused();

  std::shared_ptr<RelayContext> r_;
  CancelToken token_;
  Strand strand_;
  Kind kind_;
  std::atomic<bool> usable_{true};
  std::atomic<bool> dialEnded_{false};  // dialed_ for other threads
  // On the strand.
  std::shared_ptr<Event> dialed_;   // the dial has ended
  std::shared_ptr<Event> watched_;  // the watch has ended
  std::shared_ptr<Wire> wire_;
  std::optional<Error> dialError_;
  Status watch_;
  bool taken_ = false;
  bool discarded_ = false;
};

}  // namespace lunvar::client
