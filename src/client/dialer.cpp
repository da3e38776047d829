// The dialers: direct, and through an HTTP CONNECT or SOCKS5 proxy.
#include <boost/asio/ip/tcp.hpp>

#include "client/dial.hpp"
#include "client/proxy_handshake.hpp"

namespace lunvar::client {
namespace {

using tcp = asio::ip::tcp;

// Holds no state, so the one static instance in DirectDialer can serve concurrent dials.
class Direct final : public Dialer {
 public:
  asio::awaitable<Result<tcp::socket>> Dial(Strand on, const std::string& host,
                                            const std::string& port, Duration limit,
                                            const CancelToken& token) const override {
    tcp::socket socket(on);
    if (Status s = co_await ConnectWithin<tcp>(socket, host, port, limit, token); !s) {
      co_return s.error();
    }
    co_return std::move(socket);
  }
  // Empty means no proxy is in the way, the same answer ThroughProxy gives for a host its proxy
  // does not apply to.
  std::string Via(const std::string&) const override { return {}; }
};

// The proxy's handshake gets what the TCP connection to it left of the limit.
class ThroughProxy final : public Dialer {
 public:
  explicit ThroughProxy(ProxyChoice choice) : choice_(std::move(choice)) {}

  asio::awaitable<Result<tcp::socket>> Dial(Strand on, const std::string& host,
                                            const std::string& port, Duration limit,
                                            const CancelToken& token) const override {
    // Hosts the proxy does not apply to are dialled directly, with the whole limit.
    if (!choice_.AppliesTo(host)) co_return co_await DirectDialer().Dial(on, host, port, limit, token);
    const ProxyURL& proxy = *choice_.proxy;
    const auto start = Clock::now();
    tcp::socket socket(on);
    if (Status s = co_await ConnectWithin<tcp>(socket, proxy.host, proxy.port, limit, token); !s) {
      // A cancellation goes back unwrapped, so it is not reported as an unreachable proxy.
      if (s.error().Has(ErrorKind::Canceled)) co_return s.error();
      co_return Error::Wrap(ProxyName(proxy) + " 不可达: ", s.error());
    }
    // Covers the handshake with the time left: of a 10 s limit, a 3 s connect leaves 7 s. Closing
    // the socket makes the pending read or write fail, which is what brings the co_await below
    // back.
    AbortGuard guard(on, limit - (Clock::now() - start), token, [&] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
    Status s;
    if (proxy.kind == ProxyKind::Socks5) {
      s = co_await Socks5Handshake(socket, proxy, host, port);
    } else {
      s = co_await HttpConnectHandshake(socket, proxy, host, port);
    }
    // The guard is asked before s: after an abort, s holds only the I/O error caused by closing
    // the socket, not the real reason.
    if (guard.Cancelled()) co_return Canceled();
    if (guard.TimedOut()) {
      co_return Error(ProxyName(proxy) + " 未在时限内完成握手: i/o timeout", ErrorKind::Timeout);
    }
    // Comes before the socket is moved out, because the guard's callback refers to this local
    // variable.
    guard.Done();
    if (!s) co_return s.error();
    co_return std::move(socket);
  }

  std::string Via(const std::string& host) const override {
    return choice_.AppliesTo(host) ? choice_.Display() : std::string();
  }

 private:
  ProxyChoice choice_;
};

// Answers each dial with the stored error, without touching the network, so a caller can hold a
// Dialer even where no connection may be made.
class Refusing final : public Dialer {
 public:
  explicit Refusing(Error error) : error_(std::move(error)) {}
  asio::awaitable<Result<tcp::socket>> Dial(Strand, const std::string&, const std::string&,
                                            Duration, const CancelToken&) const override {
    co_return error_;
  }
  std::string Via(const std::string&) const override { return {}; }

 private:
  Error error_;
};

}  // namespace

std::shared_ptr<const Dialer> RefusingDialer(Error error) {
  return std::make_shared<Refusing>(std::move(error));
}

// The instance is created on first use, thread-safely, and lives until the process ends, so the
// reference may be kept.
const Dialer& DirectDialer() {
  static const Direct direct;
  return direct;
}

std::shared_ptr<const Dialer> NewDialer(const ProxyChoice& choice) {
  // The empty deleter matters: the pointer refers to the static instance, which must not be
  // deleted.
  if (!choice.proxy) return std::shared_ptr<const Dialer>(&DirectDialer(), [](const Dialer*) {});
  return std::make_shared<ThroughProxy>(choice);
}

}  // namespace lunvar::client
