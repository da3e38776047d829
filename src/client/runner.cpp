/*
 * Keeps a client logged in to its server: Run dials and authenticates a control session, reads
 * announcements from it until it fails, and starts again after a growing pause unless the error is
 * fatal, reconnecting is off or the runner was stopped. The session hands visitors to an
 * AnnouncementHandler, whose connections go into the same registry as the control connection.
 * Cancelling ctx ends the waits and closing the registered connections ends pending reads; Stop
 * does both, in that order. The timers are used on the strand only, so network changes are posted
 * there. A runner runs once, through Run or Start.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "client/dial.hpp"
#include "client/runner_state.hpp"
#include "common/hostport.hpp"

namespace lunvar::client {

using protocol::Message;

namespace {

Error fatalError(std::string text) { return Error::Mark(Error(std::move(text)), ErrorKind::Fatal); }

// Waits until `timer`'s expiry, which a network change may move earlier;
// false when `token` was cancelled first.
asio::awaitable<bool> WaitDue(std::shared_ptr<asio::steady_timer> timer, const CancelToken& token) {
  if (token.Cancelled()) co_return false;
  // The cancel is posted because the token may be cancelled from another thread, while the timer
  // belongs to its executor.
  auto registration = token.OnCancel([timer] {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  });
  for (;;) {
    // Moving the expiry also aborts the wait, so its error code says nothing: the token and the
    // clock decide whether to stop, finish or wait again.
    co_await timer->async_wait(use_tuple);
    if (token.Cancelled()) co_return false;
    if (Clock::now() >= timer->expiry()) co_return true;
  }
}

}  // namespace

// Takes the first text present: the kick reason, then the payload, then the results joined as "a;
// b". Empty when the message has none of them.
std::string reason(const Message& m) {
  if (!m.Meta.KickReason.empty()) return m.Meta.KickReason;
  if (!m.Data.empty()) return std::string(m.Data.text());
  std::string joined;
  for (size_t i = 0; i < m.Meta.RemoteResult.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += m.Meta.RemoteResult[i];
  }
  return joined;
}

// May be called from any strand. The message lives in the lambda, which co_spawn keeps until the
// send has ended; a failed send is dropped.
void sendDetached(std::shared_ptr<Wire> wire, Message message) {
  asio::co_spawn(
      wire->strand(),
      [wire, m = std::move(message)]() mutable -> asio::awaitable<void> {
        (void)co_await wire->send(m);
      },
      asio::detached);
}

// ---- connection registry ----

void Runner::State::Stop() {
  // Cancel before closing: a connection that track adds in between is still closed by the sweep,
  // and one that comes later is refused.
  ctx.Cancel();
  closeConnections();
}

bool Runner::State::track(const CancelToken& token, std::shared_ptr<Closer> conn) {
  {
    std::lock_guard lock(mu);
    // Checked under the same lock as the insertion, so no connection can slip in after the sweep
    // of a stopped runner.
    if (!ctx.Cancelled() && !token.Cancelled()) {
      conns.emplace(conn.get(), conn);
      return true;
    }
  }
  conn->Close();
  return false;
}

void Runner::State::untrack(const std::shared_ptr<Closer>& conn) {
  conn->Close();
  std::lock_guard lock(mu);
  conns.erase(conn.get());
}

void Runner::State::closeConnections() {
  std::lock_guard lock(mu);
  // Entries stay in the map; each owner removes its own through untrack.
  for (auto& [ptr, conn] : conns) conn->Close();
}

bool Runner::State::tryTakeSlot() {
  int free = freeSlots.load();
  while (free > 0) {
    // A failed exchange reloads `free`. With one slot left and two callers, the loser sees 0 and
    // gets false, so the count never goes below zero.
    if (freeSlots.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

// ---- dialling ----

asio::awaitable<Result<std::shared_ptr<Wire>>> DialServer(Strand on, const std::string& address,
                                                          const security::TLSConfiguration& tls,
                                                          const Timings& timings, Duration limit,
                                                          const CancelToken& token,
                                                          Duration* connectTime,
                                                          const Dialer& dialer) {
  auto split = SplitHostPort(address);
  if (!split) co_return split.error();
  security::TLSConfiguration config = tls;
  config.ServerName = security::ServerNameFor(split->host);
  const auto start = Clock::now();
  auto connected = co_await dialer.Dial(on, split->host, split->port, limit, token);
  if (!connected) co_return connected.error();
  if (connectTime) *connectTime = Clock::now() - start;
  auto wire = Wire::Create(on, std::move(*connected), *config.context, timings.writeDeadline);
  auto& socket = wire->socket();
  TuneServerSocket(socket, timings.keepAlive);
  if (Status s = security::PrepareClient(wire->native_handle(), config); !s) co_return s.error();

  // The handshake gets what is left of the limit.
  AbortGuard guard(on, limit - (Clock::now() - start), token, [&] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  const auto ec = co_await wire->handshake();
  // A handshake broken off by the guard also reports an error, so the guard is asked first for the
  // true cause.
  if (guard.Cancelled()) co_return Canceled();
  if (guard.TimedOut()) co_return Error("tls handshake with " + address + ": i/o timeout", ErrorKind::Timeout);
  if (ec) co_return security::HandshakeError(wire->native_handle(), ec);
  co_return wire;
}

asio::awaitable<Result<std::shared_ptr<Wire>>> Runner::State::dial(const CancelToken& token,
                                                                   Strand on, bool work) {
  security::TLSConfiguration tls = TLS;
  // Connections to one server share a session key, but only work connections ask to resume; the
  // control connection does not.
  tls.SessionKey = Server.Address;
  tls.Resume = work;
  auto wire = co_await DialServer(on, Server.Address, tls, timings, timings.dial, token, nullptr, *dialer);
  if (!wire) co_return wire.error();
  // The runner may have been stopped during the dial; track has then closed the wire already.
  if (!track(token, *wire)) co_return Canceled();
  co_return *wire;
}

// ---- the control session ----

asio::awaitable<Status> Runner::State::session() {
  // A child of ctx, cancelled on every way out, so the heartbeat and the relays of this session
  // end with it while the runner can go on to the next.
  CancelToken token = ctx.Child();
  ScopeExit endSession([&] { token.Cancel(); });

  auto dialed = co_await dial(token, strand, /*work=*/false);
  if (!dialed) co_return dialed.error();
  std::shared_ptr<Wire> control = *dialed;
  ScopeExit untrackControl([&] { untrack(control); });

  Message auth{protocol::TypeAuth, {}, {}};
  auth.Meta.ClientKey = Token;
  auth.Meta.ClientID = ClientID;
  if (Status s = co_await control->send(auth); !s) co_return s;

  // The result must come within the limit of the authentication message,
  // however many other frames arrive first.
  const auto resultDeadline = Clock::now() + timings.authResult;
  std::vector<Message> held;
  Message result;
  for (;;) {
    control->SetReadDeadlineAt(resultDeadline);
    Message m;
    if (Status s = co_await control->read(m); !s) co_return s;
    if (m.Type == protocol::TypeKick) co_return fatalError("服务端已踢下线: " + reason(m));
    // Visitors announced before the result are kept, up to a limit, since the handler exists only
    // after authentication. Other types are skipped.
    if (m.Type == protocol::TypeNewConn) {
      if (held.size() >= MaxHeldAnnouncements) co_return Error("too many pre-authentication messages");
      held.push_back(std::move(m));
      continue;
    }
    if (m.Type == protocol::TypeAuthResult) {
      result = std::move(m);
      break;
    }
  }
  if (!result.Meta.Connection) co_return fatalError("认证失败: " + reason(result));

  hooks.Tunnels(result.Meta.RemoteConfigList);
  hooks.State("online", "");
  for (const auto& text : result.Meta.RemoteResult) hooks.Log("info", text);
  hooks.Log("info", "TLS 认证成功，隧道已就绪");

  auto handler = std::make_shared<AnnouncementHandler>(shared_from_this(), token, control);
  // Replayed in order of arrival, before any further frame is read.
  for (const auto& a : held) handler->handle(a);
  held.clear();
  asio::co_spawn(strand, heartbeat(token, control), asio::detached);

  for (;;) {
    control->SetReadDeadline(timings.idleRead);
    Message m;
    if (Status s = co_await control->read(m); !s) co_return s;
    switch (m.Type) {
      // A later result replaces the tunnel list, or ends the runner when it withdraws the
      // authentication.
      case protocol::TypeAuthResult:
        if (!m.Meta.Connection) co_return fatalError("认证失效: " + reason(m));
        hooks.Tunnels(m.Meta.RemoteConfigList);
        break;
      case protocol::TypeNewConn:
        handler->handle(m);
        break;
      case protocol::TypeKick:
        co_return fatalError("服务端已踢下线: " + reason(m));
      default:
        break;
    }
  }
}

asio::awaitable<void> Runner::State::heartbeat(CancelToken token, std::shared_ptr<Wire> control) {
  auto self = shared_from_this();  // the state outlives this task, however it ends
  auto timer = std::make_shared<asio::steady_timer>(strand);
  beatTimer = timer;
  ScopeExit forget([&] {
    // A newer session's heartbeat may have put its own timer here; that one must stay.
    if (beatTimer == timer) beatTimer.reset();
  });
  // Beats are due at fixed steps, not counted from the end of a send. With a step of 30 s and a
  // beat due at 60, one brought forward to 40 leaves 60 in place; the beat at 60 moves it to 90.
  auto next = Clock::now() + timings.heartbeat;
  for (;;) {
    timer->expires_at(next);
    if (!co_await WaitDue(timer, token)) co_return;
    // A beat a network change brought forward leaves the schedule as it was.
    if (timer->expiry() >= next) next += timings.heartbeat;
    const Message beat{protocol::TypeHeartbeat, {}, {}};
    if (Status s = co_await control->send(beat); !s) {
      // The session's pending read fails with the send's own error and ends it.
      control->CloseFor(s.error());
      co_return;
    }
  }
}

// ---- the reconnect loop ----

asio::awaitable<void> Runner::State::Run() {
  auto self = shared_from_this();
  ScopeExit stopOnExit([&] { Stop(); });
  int attempt = 0;
  for (;;) {
    if (ctx.Cancelled()) co_return;
    hooks.State(attempt == 0 ? "connecting" : "reconnecting", "");
    Status ended = co_await session();
    // Closing makes the relays' pending reads fail; without it the wait below could last as long
    // as their visitors stay. The wait keeps relays of the old session from overlapping the next.
    closeConnections();
    const asio::any_io_executor ex = strand;
    co_await workers.AsyncWait(ex);
    if (ctx.Cancelled()) co_return;

    const Error err = ended.ok() ? Error("EOF", ErrorKind::EndOfStream) : ended.error();
    if (err.Has(ErrorKind::Fatal)) {
      hooks.State("error", err.text());
      hooks.Log("error", err.text());
      co_return;
    }
    hooks.Log("warn", "连接已中断: " + err.text());
    if (!hooks.Reconnect()) {
      hooks.State("offline", err.text());
      co_return;
    }
    // Pauses are 2, 4, 8, 16 and then 32 backoff units.
    if (attempt < 5) ++attempt;
    const int seconds = 1 << attempt;
    hooks.State("reconnecting", std::to_string(seconds) + " 秒后重试");
    auto timer = std::make_shared<asio::steady_timer>(strand, timings.backoffUnit * seconds);
    backoffTimer = timer;
    const bool waited = co_await WaitDue(timer, ctx);
    backoffTimer.reset();
    if (!waited) co_return;
  }
}

void Runner::State::networkChanged() {
  const auto now = Clock::now();
  // Early wake-ups keep a gap: with the last one at 100 s and a gap of 10 s, a change at 104 s
  // gives 110 s, one at 115 s gives 115 s. A timer is only ever moved earlier, never later.
  const auto at = lastEarly ? std::max(now, *lastEarly + timings.earlyRetryGap) : now;
  auto bringForward = [&](asio::steady_timer& timer) {
    if (at >= timer.expiry()) return false;
    timer.expires_at(at);  // the pending wait wakes and waits again for the new time
    lastEarly = at;
    return true;
  };
  if (backoffTimer && bringForward(*backoffTimer)) {
    hooks.Log("info", "网络已变化，立即重连");
  } else if (beatTimer) {
    bringForward(*beatTimer);
  }
}

// ---- Runner ----

std::shared_ptr<Runner> NewRunner(RunnerOptions options) {
  // The default dialer is not owned, hence the deleter that does nothing.
  if (!options.dialer) options.dialer = std::shared_ptr<const Dialer>(&DirectDialer(), [](auto*) {});
  auto state = std::make_shared<Runner::State>(std::move(options));
  if (state->networkChanges) {
    // The state holds the subscription, so a strong pointer in the callback could keep the state
    // alive for good.
    std::weak_ptr<Runner::State> weak = state;
    state->subscription = state->networkChanges->Subscribe([weak] {
      if (auto s = weak.lock()) asio::post(s->strand, [s] { s->networkChanged(); });
    });
  }
  return std::shared_ptr<Runner>(new Runner(std::move(state)));
}

// Stops without waiting; the running coroutine holds the state until it has finished.
Runner::~Runner() { state_->Stop(); }

asio::awaitable<void> Runner::Run() {
  if (state_->started.exchange(true)) co_return;
  co_await asio::co_spawn(state_->strand, state_->Run(), asio::use_awaitable);
}

void Runner::Start(std::function<void()> done) {
  // Run and Start share this flag. A second call returns at once, and its `done` is never called.
  if (state_->started.exchange(true)) return;
  asio::co_spawn(state_->strand, state_->Run(),
                 [state = state_, done = std::move(done)](std::exception_ptr) {
                   if (done) done();
                 });
}

void Runner::Stop() { state_->Stop(); }

// Waits for the counted workers only, not for the Run coroutine itself.
void Runner::Wait() { state_->workers.Wait(); }

const config::Server& Runner::server() const { return state_->Server; }

}  // namespace lunvar::client
