// MeasureServers: one concurrent probe per configured server, each a few
// TCP + TLS dials within the diagnostics probe time, abandoned on Close.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "client/dial.hpp"
#include "client/latency.hpp"
#include "client/service.hpp"

namespace lunvar::client {

namespace {

// Keeps fractions of a millisecond, where a cast to whole milliseconds would drop them.
double Millis(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The sentence the user reads for a sample that failed.
std::string FailureText(const lunvar::Error& e, bool connected) {
  if (e.Has(ErrorKind::Canceled)) return "测速已取消";
  if (e.Has(ErrorKind::Timeout)) {
    return std::string(connected ? "TLS 握手超时：" : "连接服务器超时：") + e.text();
  }
  return std::string(connected ? "TLS 握手失败：" : "无法连接到服务器：") + e.text();
}

// Takes its arguments by value, so the coroutine owns them while it is suspended. Any failed
// sample ends the probe with Ok false and discards the times gathered so far.
asio::awaitable<ServerLatency> Probe(config::Server server, security::TLSConfiguration tls,
                                     Timings timings, CancelToken token,
                                     std::shared_ptr<const Dialer> dialer) {
  ServerLatency result;
  result.ID = server.ID;
  result.Name = server.Name;
  result.Address = server.Address;
  Strand strand(co_await asio::this_coro::executor);
  // One deadline for all samples: each dial gets only what the earlier ones left.
  const auto deadline = Clock::now() + timings.probe;
  std::vector<double> connects, handshakes;
  for (int i = 0; i < kLatencySamples; ++i) {
    const Duration left = deadline - Clock::now();
    if (left <= Duration::zero()) {
      // Time ran out between samples, so no connection is open and the connect wording applies.
      result.Error = FailureText(lunvar::Error("i/o timeout", ErrorKind::Timeout), false);
      co_return result;
    }
    // Negative means not connected. DialServer gets the address of this variable, and a value of
    // zero or more afterwards selects the TLS wording for a failure.
    Duration connectTime{-1};
    const auto start = Clock::now();
    auto wire = co_await DialServer(strand, server.Address, tls, timings, left, token, &connectTime,
                                    *dialer);
    const Duration total = Clock::now() - start;
    if (!wire) {
      result.Error = FailureText(wire.error(), connectTime >= Duration::zero());
      co_return result;
    }
    (*wire)->Close();
    // The total splits in two: 80 ms overall with a 30 ms connect records 50 ms for the handshake.
    connects.push_back(Millis(connectTime));
    handshakes.push_back(Millis(total - connectTime));
  }
  result.Ok = true;
  result.ConnectMs = MedianMs(std::move(connects));
  result.HandshakeMs = MedianMs(std::move(handshakes));
  co_return result;
}

}  // namespace

// Blocks until every probe has finished, so it must not run on a network_ thread: probes placed on
// that thread could not proceed.
std::vector<ServerLatency> Service::MeasureServers() {
  const config::Config cfg = Config();
  std::vector<ServerLatency> results;
  auto tls = security::TLSConfig();
  if (!tls) {
    // Without a TLS configuration nothing can be dialled, so each server is listed with the same
    // error and the result still has one entry per server.
    for (const auto& s : cfg.Servers) {
      results.push_back({s.ID, s.Name, s.Address, false, 0, 0, tls.error().text(), false});
    }
    return results;
  }
  CancelToken token = ctx_.Child();
  std::shared_ptr<const Dialer> dialer;  // the way the runners go, proxy included
  {
    // The lock covers only fetching the dialer and is released before the long wait below.
    std::lock_guard lock(mu_);
    dialer = dialerLocked();
  }
  std::vector<std::future<ServerLatency>> probes;
  for (const auto& s : cfg.Servers) {
    // Each probe gets its own strand, and use_future lets this ordinary thread wait for the
    // coroutine.
    probes.push_back(asio::co_spawn(asio::make_strand(network_.Next()),
                                    Probe(s, *tls, timings_, token, dialer), asio::use_future));
  }
  // Collected in the order started, so the results follow the configured order whichever probe
  // ends first.
  for (auto& p : probes) results.push_back(p.get());
  token.Cancel();
  MarkFastest(results);
  return results;
}

}  // namespace lunvar::client
