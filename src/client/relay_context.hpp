// What a relay uses of its runner, and nothing more: the hooks, the timings,
// the connection registry and the dialling of work connections.
#pragma once

#include <memory>

#include "client/async.hpp"
#include "client/hooks.hpp"
#include "client/wire.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"

namespace lunvar::client {

class RelayContext {
 public:
  RelayContext(Hooks h, Timings t) : hooks(std::move(h)), timings(t) {}
  virtual ~RelayContext() = default;

  const Hooks hooks;
  const Timings timings;

  // The registry: false (and the connection closed) once the runner or
  // `token` is cancelled; untrack closes and forgets.
  virtual bool track(const CancelToken& token, std::shared_ptr<Closer> conn) = 0;
  virtual void untrack(const std::shared_ptr<Closer>& conn) = 0;
  // A tracked TLS connection to the server within the dial limit, on `strand`.
  virtual asio::awaitable<Result<std::shared_ptr<Wire>>> dial(const CancelToken& token,
                                                              Strand strand) = 0;
};

}  // namespace lunvar::client
