#include "client/work_dial.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace lunvar::client {

namespace {
// Looks at a connection taken just after its handshake, while the server's
// session tickets come in.
constexpr int MaxLooks = 8;
}  // namespace

WorkDial::WorkDial(std::shared_ptr<RelayContext> r, CancelToken token, Strand strand, Kind kind)
    : r_(std::move(r)),
      token_(std::move(token)),
      strand_(strand),
      kind_(kind),
      dialed_(std::make_shared<Event>(strand)),
      watched_(std::make_shared<Event>(strand)) {}

std::shared_ptr<WorkDial> WorkDial::Start(std::shared_ptr<RelayContext> r, CancelToken token,
                                          Strand strand, Kind kind, WaitGroup& tasks) {
  std::shared_ptr<WorkDial> d(new WorkDial(std::move(r), std::move(token), strand, kind));
  tasks.Add();
  asio::co_spawn(strand, d->run(), [d, &tasks](std::exception_ptr) { tasks.Done(); });
  return d;
}

asio::awaitable<void> WorkDial::run() {
  auto dialed = co_await r_->dial(token_, strand_);
  dialEnded_ = true;
  if (!dialed) {
    usable_ = false;
    dialError_ = dialed.error();
    dialed_->Set();
    co_return;
  }
  wire_ = *dialed;
  dialed_->Set();
  if (discarded_) {
    closeUnused();
  } else {
    // Session tickets that arrive meanwhile are taken in; anything else, the
    // end of the stream or the idle limit ends the watch.
    watch_ = co_await wire_->watch(idleLimit());
  }
  watched_->Set();
  if (!taken_) closeUnused();
}

// A spare waits for the next visitor at most warmIdle; a visitor's own
// connection is taken once its local dial succeeded, within that dial's limit.
Duration WorkDial::idleLimit() const {
  return kind_ == Kind::Spare ? r_->timings.warmIdle : r_->timings.localDial;
}

void WorkDial::closeUnused() {
  usable_ = false;
  r_->untrack(wire_);
}

asio::awaitable<void> WorkDial::watchAgain(std::shared_ptr<WorkDial> self) {
  (void)self;  // alive until the watch has ended
  watch_ = co_await wire_->watch(idleLimit());
  watched_->Set();
}

asio::awaitable<bool> WorkDial::stillUnused() {
  // Bytes that came after the watch's last look could be a session ticket
  // that came just now (a server may send several): then one more look takes
  // it in. They could as well be the server's close on its way, or data,
  // which end the watch: nothing may be read on it before the registration.
  for (int look = 0; look < MaxLooks; ++look) {
    co_await endWatch();
    if (!watch_ || wire_->closed()) co_return false;
    if (!wire_->pendingInput()) co_return true;
    watched_ = std::make_shared<Event>(strand_);
    asio::co_spawn(strand_, watchAgain(shared_from_this()), asio::detached);
  }
  co_await endWatch();
  co_return false;
}

asio::awaitable<void> WorkDial::endWatch() {
  while (!watched_->IsSet()) {
    wire_->stopWatch();
    co_await asio::post(strand_, asio::use_awaitable);
  }
}

asio::awaitable<Result<std::shared_ptr<Wire>>> WorkDial::Take() {
  co_await dialed_->Wait();
  taken_ = true;
  usable_ = false;
  if (!wire_ && kind_ == Kind::Own) co_return *dialError_;
  // (Named values, no co_await inside a condition or a co_return: GCC 12
  // miscompiles those.)
  bool unused = false;
  if (wire_) unused = co_await stillUnused();
  if (unused) co_return wire_;
  if (wire_) r_->untrack(wire_);
  Result<std::shared_ptr<Wire>> fresh = co_await r_->dial(token_, strand_);
  co_return fresh;
}

void WorkDial::Discard() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    if (self->taken_ || self->discarded_) return;
    self->discarded_ = true;
    self->usable_ = false;
    // The watch ends on the close; run() then forgets the connection.
    if (self->wire_) self->wire_->Close();
  });
}

}  // namespace lunvar::client
