// Dialling with a time limit and a cancellation token, shared by the runner,
// the relays and the diagnostics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "client/async.hpp"
#include "client/wire.hpp"
#include "common/hostport.hpp"
#include "common/proxy_url.hpp"
#include "common/result.hpp"
#include "platform/sockets/sockets.hpp"
#include "security/tls.hpp"

namespace lunvar::client {

// The endpoint of `host`:`port` when the host is an IP address literal (no
// zone) and the port a decimal number, as the resolver would give it.
template <class Protocol>
std::optional<typename Protocol::endpoint> LiteralEndpoint(const std::string& host,
                                                           const std::string& port) {
  if (port.empty() || port.size() > 5 || host.find('%') != std::string::npos) return std::nullopt;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return typename Protocol::endpoint(address, static_cast<unsigned short>(number));
}

// Connects `socket` to `endpoint`. A TCP connection on loopback is
// established by the time connect() returns; then it is taken at once,
// without a round trip through the reactor. Errors are those of async_connect.
template <class Protocol>
asio::awaitable<boost::system::error_code> ConnectTo(typename Protocol::socket& socket,
                                                     const typename Protocol::endpoint& endpoint) {
  if constexpr (!std::is_same_v<Protocol, asio::ip::tcp>) {
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    co_return ec;
  } else {
    boost::system::error_code ec;
    if (!socket.is_open()) socket.open(endpoint.protocol(), ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) co_return ec;
    const auto native = socket.native_handle();
    switch (platform::sockets::StartConnect(native, endpoint, ec)) {
      case platform::sockets::Start::Connected:
        co_return boost::system::error_code{};
      case platform::sockets::Start::Failed:
        co_return ec;
      case platform::sockets::Start::Pending:
        break;
    }
    if (!platform::sockets::FinishedNow(native)) {
      std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_write, use_tuple);
      if (ec) co_return ec;
    }
    co_return platform::sockets::PendingResult(native);
  }
}

// Resolves `host` and connects `socket` (TCP or UDP) to the first address that
// answers, within `limit`, abandoned when `token` is cancelled. Runs on the
// socket's strand.
template <class Protocol>
asio::awaitable<Status> ConnectWithin(typename Protocol::socket& socket, const std::string& host,
                                      const std::string& port, Duration limit,
                                      const CancelToken& token) {
  typename Protocol::resolver resolver(socket.get_executor());
  AbortGuard guard(socket.get_executor(), limit, token, [&] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  const std::string what = "dial " + JoinHostPort(host, port) + ": ";
  auto abandoned = [&]() -> std::optional<Error> {
    if (guard.Cancelled()) return Canceled();
    if (guard.TimedOut()) return Error(what + "i/o timeout", ErrorKind::Timeout);
    return std::nullopt;
  };
  boost::system::error_code ec = asio::error::host_not_found;
  // An IP literal with a decimal port resolves to itself: no lookup, no
  // round trip through the resolver's thread.
  if (auto literal = LiteralEndpoint<Protocol>(host, port)) {
    ec = co_await ConnectTo<Protocol>(socket, *literal);
    if (auto e = abandoned()) co_return *e;
    if (ec) co_return Error(what + ec.message());
    co_return Status{};
  }
  auto [rec, endpoints] = co_await resolver.async_resolve(host, port, use_tuple);
  if (auto e = abandoned()) co_return *e;
  if (rec) co_return Error(what + rec.message());
  for (const auto& entry : endpoints) {
    socket.close(ec);
    ec = co_await ConnectTo<Protocol>(socket, entry.endpoint());
    if (auto e = abandoned()) co_return *e;
    if (!ec) break;
  }
  if (ec) co_return Error(what + ec.message());
  co_return Status{};
}

// How a runner reaches its tunnel server: a TCP connection to host:port made
// within `limit` and abandoned when `token` is cancelled, directly or through
// a proxy. The socket lives on `on`. Shared by the runner's tasks: const and
// safe for concurrent calls.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual asio::awaitable<Result<asio::ip::tcp::socket>> Dial(Strand on, const std::string& host,
                                                              const std::string& port,
                                                              Duration limit,
                                                              const CancelToken& token) const = 0;
  // The proxy that connections to `host` go through ("scheme://host:port"), or "".
  virtual std::string Via(const std::string& host) const = 0;
};

// Connects directly.
const Dialer& DirectDialer();
// Connects through `choice`'s proxy where it applies, directly elsewhere.
std::shared_ptr<const Dialer> NewDialer(const ProxyChoice& choice);
// Fails every dial with `error` (a proxy setting that cannot be used).
std::shared_ptr<const Dialer> RefusingDialer(Error error);

// TCP (through `dialer`) + TLS to a tunnel server at `address` ("host:port")
// within `limit`, with the server name set from the host and keep-alive on.
// The wire lives on `on`. `connectTime`, when given, receives the time the
// TCP connection (through the proxy, if any) took.
asio::awaitable<Result<std::shared_ptr<Wire>>> DialServer(Strand on, const std::string& address,
                                                          const security::TLSConfiguration& tls,
                                                          const Timings& timings, Duration limit,
                                                          const CancelToken& token,
                                                          Duration* connectTime = nullptr,
                                                          const Dialer& dialer = DirectDialer());

}  // namespace lunvar::client
