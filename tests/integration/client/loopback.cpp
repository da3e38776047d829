#include "loopback.hpp"

#include "../../support/bsd_sockets.hpp"
#include "../../support/dead_port.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <random>
#include <stdexcept>

namespace lunvar::test {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

using bsd::Retry;

sockaddr_in LoopbackAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

std::string LocalAddress(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return Loopback(ntohs(a.sin_port));
}

bool WaitReady(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p = bsd::PollFor(fd, events);
    const int r = bsd::Poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r < 0 && !Retry()) return false;
  }
}

}  // namespace

std::string Loopback(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// ---- LocalTcp ----------------------------------------------------------------

struct LocalTcp::Impl {
  Mode mode;
  std::string text;
  std::chrono::milliseconds period;
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> accepted{0};
  std::atomic<int> open{0};
  std::thread thread;

  asio::awaitable<void> Accept() {
    for (;;) {
      tcp::socket s(io);
      auto [ec] = co_await acceptor.async_accept(s, kTuple);
      if (ec) break;
      s.set_option(tcp::no_delay(true));
      ++accepted;
      asio::co_spawn(io, Serve(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(tcp::socket s) {
    ++open;
    std::vector<char> buf(64 * 1024);
    if (mode == Mode::Late) {
      asio::steady_timer t(io, period);
      co_await t.async_wait(kTuple);
    }
    switch (mode) {
      case Mode::Echo:
      case Mode::Late:
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (n > 0) {
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
            if (wec) break;
          }
          if (ec) break;
        }
        break;
      case Mode::Greet: {
        co_await asio::async_write(s, asio::buffer(text), kTuple);
        boost::system::error_code ec;
        s.shutdown(tcp::socket::shutdown_send, ec);
        // Stay until the peer closes, so the greeting is not lost to a reset.
        for (;;) {
          auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (rec) break;
        }
        break;
      }
      case Mode::Talk: {
        auto alive = std::make_shared<bool>(true);
        asio::co_spawn(io, Drain(s, alive), asio::detached);
        asio::steady_timer t(io);
        while (*alive) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), kTuple);
          if (ec) break;
          t.expires_after(period);
          co_await t.async_wait(kTuple);
        }
        *alive = false;
        break;
      }
      case Mode::Hold: {
        for (;;) {
          auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
          if (ec) break;
        }
        break;
      }
    }
    boost::system::error_code ec;
    s.close(ec);
    --open;
  }

  asio::awaitable<void> Drain(tcp::socket& s, std::shared_ptr<bool> alive) {
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) break;
    }
    *alive = false;
  }
};

LocalTcp::LocalTcp(Mode mode, std::string text, std::chrono::milliseconds period)
    : impl_(new Impl{mode, std::move(text), period}) {
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

LocalTcp::~LocalTcp() {
  impl_->io.stop();
  impl_->thread.join();
}

uint16_t LocalTcp::port() const {
  return impl_->acceptor.local_endpoint().port();
}
int LocalTcp::accepted() const {
  return impl_->accepted;
}
int LocalTcp::open() const {
  return impl_->open;
}

// ---- LocalUdpEcho --------------------------------------------------------------

LocalUdpEcho::LocalUdpEcho() {
  fd_ = static_cast<int>(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = LoopbackAddr(0);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    throw std::runtime_error("udp bind failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p = bsd::PollFor(fd_, POLLIN);
      if (bsd::Poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const auto n =
          ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      ++datagrams_;
      ::sendto(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

LocalUdpEcho::~LocalUdpEcho() {
  stop_ = true;
  thread_.join();
  bsd::Close(fd_);
}

uint16_t DeadPort() { return test::HeldDeadPort(); }

// ---- TcpVisitor ----------------------------------------------------------------

TcpVisitor::TcpVisitor(uint16_t port) {
  fd_ = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = LoopbackAddr(port);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    bsd::Close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  bsd::SetNonBlocking(fd_);
  address_ = LocalAddress(fd_);
}

TcpVisitor::~TcpVisitor() {
  Close();
}

void TcpVisitor::Close() {
  if (fd_ >= 0) bsd::Close(fd_);
  fd_ = -1;
}

bool TcpVisitor::Write(const void* data, size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const auto n = ::send(fd_, p, size, bsd::kNoSignal);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && Retry()) {
      if (!WaitReady(fd_, POLLOUT, deadline)) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> TcpVisitor::Read(size_t size, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out(size, '\0');
  size_t got = 0;
  while (got < size) {
    const auto n = ::recv(fd_, out.data() + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && Retry()) {
      if (!WaitReady(fd_, POLLIN, deadline)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool TcpVisitor::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0 && Retry()) {
      if (!WaitReady(fd_, POLLIN, deadline)) return false;
    } else if (n < 0) {
      return true;  // reset
    }
  }
}

bool TcpVisitor::Echo(const std::string& data, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string back(data.size(), '\0');
  size_t sent = 0, got = 0;
  while (got < data.size()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p = bsd::PollFor(fd_, static_cast<short>(POLLIN | (sent < data.size() ? POLLOUT : 0)));
    if (bsd::Poll(&p, 1, 100) < 0 && !Retry()) return false;
    if (sent < data.size() && (p.revents & POLLOUT)) {
      const auto n = ::send(fd_, data.data() + sent,
                               std::min<size_t>(data.size() - sent, 1 << 20), bsd::kNoSignal);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && !Retry())
        return false;
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const auto n = ::recv(fd_, back.data() + got, back.size() - got, 0);
      if (n > 0)
        got += static_cast<size_t>(n);
      else if (n == 0 || !Retry())
        return false;
    }
  }
  return back == data;
}

// ---- UdpVisitor ----------------------------------------------------------------

UdpVisitor::UdpVisitor(uint16_t port) {
  fd_ = static_cast<int>(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in a = LoopbackAddr(port);
  ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  address_ = LocalAddress(fd_);
}

UdpVisitor::~UdpVisitor() {
  bsd::Close(fd_);
}

bool UdpVisitor::Send(const std::string& datagram) {
  return ::send(fd_, datagram.data(), datagram.size(), 0) == static_cast<long>(datagram.size());
}

std::optional<std::string> UdpVisitor::Receive(std::chrono::milliseconds timeout) {
  if (!WaitReady(fd_, POLLIN, std::chrono::steady_clock::now() + timeout)) return std::nullopt;
  char buf[65536];
  const auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i + 4 <= size; i += 4) {
    const uint32_t v = gen();
    std::memcpy(out.data() + i, &v, 4);
  }
  for (size_t i = size - size % 4; i < size; ++i) out[i] = static_cast<char>(gen());
  return out;
}

}  // namespace lunvar::test
