/*
 * Performs SOCKS5 or HTTP CONNECT handshakes on a listening socket, then copies bytes both ways
 * between client and destination. Start binds the socket, spawns the Accept coroutine and gives
 * the io_context a thread; Accept spawns one Serve per connection, which runs Socks5 or Http, and
 * a successful handshake ends in Relay with two Pipe coroutines. One thread runs these coroutines,
 * so they need no locking among themselves; the mutex covers what callers read from their own
 * threads. The options are set before that thread starts and only read afterwards.
 */
#include "proxy_server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/hostport.hpp"
#include "common/strings.hpp"

namespace lunvar::testproxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Bytes = std::vector<uint8_t>;

// EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating NUL,
// hence the extra byte, and returns the length without the NUL. "u:p" needs 4 * 1 + 1 = 5 bytes
// and is cut to the 4 of "dTpw".
std::string Base64(std::string_view text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads and discards until the client closes or the read fails; the exception from async_read_some
// is the way out of the loop, and Serve catches it.
awaitable<void> Drain(tcp::socket& c) {
  std::array<char, 4096> buf;
  for (;;) co_await c.async_read_some(asio::buffer(buf), use_awaitable);
}

// Returns exactly n bytes or throws if the stream ends first, so callers can index the result
// without checking its size. With n = 0 it returns an empty vector.
awaitable<Bytes> ReadN(tcp::socket& c, size_t n) {
  Bytes b(n);
  co_await asio::async_read(c, asio::buffer(b), use_awaitable);
  co_return b;
}

// Copies one direction; on its end both sockets close, which ends the other.
awaitable<void> Pipe(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  std::array<char, 16384> buf;
  try {
    for (;;) {
      const size_t n = co_await from->async_read_some(asio::buffer(buf), use_awaitable);
      // The whole chunk is written before the next read, so buf can be reused and a slow receiver
      // holds back the sender.
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
  // The other Pipe may already have closed these sockets, so errors from closing are dropped.
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

}  // namespace

// The acceptor is built from io, so io must be declared before it.
struct ProxyServer::Impl {
  Options o;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Guards destinations and relayed, which the proxy's thread writes and the public getters read.
  mutable std::mutex mu;
  std::vector<std::string> destinations;
  int relayed = 0;

  void Record(std::string destination) {
    std::lock_guard lock(mu);
    destinations.push_back(std::move(destination));
  }

  // Tries the resolved addresses in turn until one connects. Failures come back as false instead
  // of an exception, so the handshake can still send the client an answer.
  awaitable<bool> ConnectTo(tcp::socket& upstream, const std::string& host, const std::string& port) {
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return false;
    co_await asio::async_connect(upstream, found, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Both coroutines share ownership of both sockets, which therefore outlive the handshake that
  // opened them.
  void Relay(std::shared_ptr<tcp::socket> client, std::shared_ptr<tcp::socket> upstream) {
    {
      std::lock_guard lock(mu);
      ++relayed;
    }
    asio::co_spawn(io, Pipe(client, upstream), asio::detached);
    asio::co_spawn(io, Pipe(upstream, client), asio::detached);
  }

  awaitable<void> Socks5(std::shared_ptr<tcp::socket> c) {
    const Bytes hello = co_await ReadN(*c, 2);
    // The second greeting byte counts the methods that follow. A count of zero gives an empty
    // list, which is answered with 0xFF below.
    const Bytes methods = co_await ReadN(*c, hello[1]);
    if (o.behaviour == Behaviour::CloseMidHandshake) co_return;
    if (o.behaviour == Behaviour::Silent) co_return co_await Drain(*c);
    // Method 0 is no authentication, 2 is user name and password; 0xFF in the reply means no
    // acceptable method.
    const uint8_t want = o.user.empty() ? 0 : 2;
    if (std::find(methods.begin(), methods.end(), want) == methods.end()) {
      const Bytes none{5, 0xFF};
      co_await asio::async_write(*c, asio::buffer(none), use_awaitable);
      co_return;
    }
    const Bytes chosen{5, want};
    co_await asio::async_write(*c, asio::buffer(chosen), use_awaitable);
    // The login message is a version byte, then the name and the password, each behind a length
    // byte. A verdict status of 0 means success.
    if (want == 2) {
      const Bytes head = co_await ReadN(*c, 2);
      const Bytes user = co_await ReadN(*c, head[1]);
      const Bytes plen = co_await ReadN(*c, 1);
      const Bytes password = co_await ReadN(*c, plen[0]);
      const bool ok = std::string(user.begin(), user.end()) == o.user &&
                      std::string(password.begin(), password.end()) == o.password;
      const Bytes verdict{1, uint8_t(ok ? 0 : 1)};
      co_await asio::async_write(*c, asio::buffer(verdict), use_awaitable);
      if (!ok) co_return;
    }
    const Bytes request = co_await ReadN(*c, 4);
    std::string host;
    // Byte 3 is the address type: 1 is a 4-byte IPv4 address, 4 a 16-byte IPv6 address, and
    // anything else is read as a name behind a length byte.
    if (request[3] == 1) {
      const Bytes a = co_await ReadN(*c, 4);
      host = asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
    } else if (request[3] == 4) {
      const Bytes a = co_await ReadN(*c, 16);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(a.begin(), a.end(), bytes.begin());
      host = asio::ip::address_v6(bytes).to_string();
    } else {
      const Bytes length = co_await ReadN(*c, 1);
      const Bytes name = co_await ReadN(*c, length[0]);
      host.assign(name.begin(), name.end());
    }
    const Bytes p = co_await ReadN(*c, 2);
    // The port arrives high byte first: 0x01, 0xBB gives 256 + 187 = 443.
    const std::string port = std::to_string(p[0] << 8 | p[1]);
    // Recorded before the refusal and the connect, so destinations that were refused or
    // unreachable are listed too.
    Record(JoinHostPort(host, port));
    Bytes reply{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (o.behaviour == Behaviour::RefuseDestination) {
      reply[1] = static_cast<uint8_t>(o.refuseCode == 0 ? 2 : o.refuseCode);
      co_await asio::async_write(*c, asio::buffer(reply), use_awaitable);
      co_return;
    }
    auto upstream = std::make_shared<tcp::socket>(io);
    if (!co_await ConnectTo(*upstream, host, port)) {
      // Failed name lookups and failed connects both get code 5.
      reply[1] = 5;
      co_await asio::async_write(*c, asio::buffer(reply), use_awaitable);
      co_return;
    }
    co_await asio::async_write(*c, asio::buffer(reply), use_awaitable);
    Relay(c, upstream);
  }

  awaitable<void> Http(std::shared_ptr<tcp::socket> c) {
    // A request head that does not fit in 16384 bytes makes the read below throw, which ends the
    // connection.
    asio::streambuf buffer(16384);
    const size_t length = co_await asio::async_read_until(*c, buffer, "\r\n\r\n", use_awaitable);
    if (o.behaviour == Behaviour::CloseMidHandshake) co_return;
    if (o.behaviour == Behaviour::Silent) co_return co_await Drain(*c);
    const std::string head(asio::buffers_begin(buffer.data()),
                           asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
    // The read may have taken in bytes past the blank line; they stay in buffer and go upstream
    // later.
    buffer.consume(length);
    std::string answer;
    // The text is copied into answer, which lives in Http's frame and so stays valid while the
    // write is pending.
    auto send = [&](const std::string& text) -> awaitable<void> {
      answer = text;
      co_await asio::async_write(*c, asio::buffer(answer), use_awaitable);
    };
    // "CONNECT host:port HTTP/1.1"
    const std::string line = head.substr(0, head.find("\r\n"));
    // The search starts after the 8 characters of "CONNECT ". For "CONNECT a.example:443 HTTP/1.1"
    // the space is at 21, so the target is the 13 characters from position 8. A line shorter than
    // 8 gives npos and a 400.
    const size_t space = line.find(' ', 8);
    if (!line.starts_with("CONNECT ") || space == std::string::npos) {
      co_await send("HTTP/1.1 400 Bad Request\r\n\r\n");
      co_return;
    }
    const std::string target = line.substr(8, space - 8);
    if (!o.user.empty()) {
      // The line breaks on both sides make the match cover a whole header line, so a longer value
      // does not pass. The last header matches too, as head includes the closing blank line.
      const std::string want = "\r\nproxy-authorization: basic " + ToLower(Base64(o.user + ":" + o.password)) + "\r\n";
      if (ToLower(head).find(want) == std::string::npos) {
        co_await send(
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"test\"\r\nContent-Length: 0\r\n\r\n");
        co_return;
      }
    }
    Record(target);
    if (o.behaviour == Behaviour::RefuseDestination) {
      co_await send("HTTP/1.1 " + std::to_string(o.refuseCode == 0 ? 403 : o.refuseCode) +
                    " Forbidden\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    auto split = SplitHostPort(target);
    auto upstream = std::make_shared<tcp::socket>(io);
    if (!split || !co_await ConnectTo(*upstream, split->host, split->port)) {
      co_await send("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      co_return;
    }
    co_await send("HTTP/1.1 200 Connection established\r\n\r\n");
    // Must come before Relay: Pipe reads only from the socket, so these early bytes would
    // otherwise be lost or arrive out of order.
    if (buffer.size() > 0) co_await asio::async_write(*upstream, buffer, use_awaitable);
    Relay(c, upstream);
  }

  // A client that hangs up or breaks off its handshake surfaces here as an exception and ends just
  // its own connection. Unless Relay took the socket over, it closes when the last reference goes.
  awaitable<void> Serve(std::shared_ptr<tcp::socket> c) {
    try {
      if (o.kind == Kind::Socks5) {
        co_await Socks5(c);
      } else {
        co_await Http(c);
      }
    } catch (const std::exception&) {
    }
  }

  awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      auto c = std::make_shared<tcp::socket>(co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec)));
      if (ec) co_return;
      // Spawned rather than awaited, so a stalled client does not keep others from being accepted.
      asio::co_spawn(io, Serve(c), asio::detached);
    }
  }
};

Result<std::unique_ptr<ProxyServer>> ProxyServer::Start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->o = std::move(options);
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address(impl->o.host, ec), impl->o.port);
  if (ec) return Error("bad listen address " + impl->o.host);
  impl->acceptor.open(at.protocol(), ec);
  // Takes effect at bind, so it has to be set first. The chained checks keep the first failure in
  // ec for the message below.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen " + JoinHostPort(impl->o.host, std::to_string(impl->o.port)) + ": " + ec.message());
  // Accept is queued before the thread calls run(), which would return at once if it had no work.
  asio::co_spawn(impl->io, impl->Accept(), asio::detached);
  // Moving the unique_ptr below leaves the Impl at the same heap address, so the thread's pointer
  // stays valid.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<ProxyServer>(new ProxyServer(std::move(impl)));
}

ProxyServer::ProxyServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() makes run() return without waiting for open relays. The join must finish before impl_ is
// destroyed, as the thread still uses it.
ProxyServer::~ProxyServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// Asks the socket rather than the options, so it gives the real port when port 0 was requested.
uint16_t ProxyServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string ProxyServer::url() const {
  std::string credentials;
  if (!impl_->o.user.empty()) credentials = impl_->o.user + ":" + impl_->o.password + "@";
  return std::string(impl_->o.kind == Kind::Socks5 ? "socks5://" : "http://") + credentials +
         JoinHostPort(impl_->o.host, std::to_string(port()));
}

// Returns a copy made under the lock, so the caller can iterate while new destinations are
// recorded.
std::vector<std::string> ProxyServer::destinations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->destinations;
}

int ProxyServer::relayed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->relayed;
}

}  // namespace lunvar::testproxy
