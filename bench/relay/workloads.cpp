// The workloads of the relay benchmarks (see workloads.hpp).
#include "workloads.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "client/network_pool.hpp"
#include "client/runner.hpp"
#include "security/tls.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace lunvar::bench {
namespace {

// With as_tuple an await hands back the error code beside the result instead of throwing, so a
// peer that closes is an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ---- the local service (child process) ---------------------------------------
//
// The first byte of a connection chooses what it does:
//   'U' + 8-byte length N: reads N bytes, then answers one byte;
//   'D' + 8-byte length N: sends N bytes, then waits for the peer to close;
//   'E': returns every further byte until the peer closes.

asio::awaitable<void> ServeLocal(tcp::socket s) {
  // Nagle's algorithm would hold back the one-byte answers and echoes and distort the measured
  // latencies.
  s.set_option(tcp::no_delay(true));
  // One 64 KiB buffer per connection, as the engine's relays have.
  std::vector<char> buf(64 * 1024);
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), kTuple);
  if (ec) co_return;
  if (mode == 'U' || mode == 'D') {
    // The length travels as raw bytes in host order, as Header writes it; both ends run on the
    // same machine.
    uint64_t size = 0;
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(&size, 8), kTuple);
    if (lec) co_return;
    if (mode == 'U') {
      uint64_t got = 0;
      while (got < size) {
        // Payload is counted and dropped. A read may take more than remains, which loses nothing
        // because Stream sends no more bytes after the payload.
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        got += rn;
        if (rec) co_return;
      }
      // Answering after the last byte is counted makes the visitor's time cover delivery to the
      // service, not just the copy into its own socket buffer.
      char ack = 'K';
      co_await asio::async_write(s, asio::buffer(&ack, 1), kTuple);
    } else {
      uint64_t sent = 0;
      while (sent < size) {
        // The last chunk is cut to fit: 150000 bytes go out as 65536, 65536 and 18928.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent));
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), kTuple);
        if (wec) co_return;
        sent += wn;
      }
    }
  }
  // Echo (or wait for the close after U and D).
  for (;;) {
    // After U and D whatever arrives here is discarded, and the socket stays open until the read
    // reports the visitor's close or an error.
    auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (rn > 0 && mode == 'E') {
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), rn), kTuple);
      if (wec) break;
    }
    if (rec) break;
  }
}

asio::awaitable<void> AcceptLocal(tcp::acceptor& acceptor) {
  for (;;) {
    // Two threads run the io_context, so each connection gets its own strand; the socket carries
    // it as its executor, and ServeLocal is spawned on it.
    auto [ec, s] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) break;
    asio::co_spawn(s.get_executor(), ServeLocal(tcp::socket(std::move(s))), asio::detached);
  }
}

}  // namespace

// Waits until the parent closes our standard input.
void WaitForParent() {
  char c;
  // Bytes that arrive are ignored. End of file, which Child's destructor causes by closing its end
  // of the pipe, or a read error ends the wait.
  while (::read(0, &c, 1) > 0) {
  }
}

int ServiceMain() {
  asio::io_context io;
  // Port 0 lets the kernel pick a free port. The acceptor is already listening when the port is
  // printed, so a parent may connect as soon as it has read the line.
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, AcceptLocal(acceptor), asio::detached);
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  // Standard output is a pipe here and so fully buffered; without the flush the parent would block
  // in ReadLine.
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  WaitForParent();
  // The pending accept would keep run() from returning, so the stop must come before the joins.
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the engine (child process) ----------------------------------------------

int EngineMain(const std::string& address, int threads) {
  namespace client = lunvar::client;
  // The network threads as the program runs them.
  client::NetworkPool network(threads);
  std::atomic<bool> online{false};
  client::Hooks hooks;
  hooks.State = [&](const std::string& status, const std::string& detail) {
    // The exchange lets the line out once, even if the state turns online again later; the parent
    // waits for a single ONLINE.
    if (status == "online" && !online.exchange(true)) {
      std::printf("ONLINE\n");
      std::fflush(stdout);
    } else if (status != "online") {
      std::fprintf(stderr, "engine: %s %s\n", status.c_str(), detail.c_str());
    }
  };
  hooks.Tunnels = [](const std::vector<lunvar::protocol::RemoteConfig>&) {};
  hooks.Log = [](const std::string& level, const std::string& message) {
    if (level != "info") std::fprintf(stderr, "engine %s: %s\n", level.c_str(), message.c_str());
  };
  auto meter = std::make_shared<client::TunnelMeter>();
  hooks.Meter = [meter](const lunvar::protocol::RemoteConfig&) { return meter; };
  hooks.Visit = [](const std::string&, const std::string&, client::VisitResult) {};
  hooks.Active = [](int) {};
  hooks.Blocked = [](const std::string&) { return false; };
  hooks.Reconnect = [] { return false; };
  auto tls = lunvar::security::TLSConfig();
  if (!tls) {
    std::fprintf(stderr, "engine: %s\n", tls.error().text().c_str());
    // Exiting closes the pipe, so the parent's ReadLine returns an empty line instead of ONLINE
    // and the parent gives up.
    return 1;
  }
  auto runner = client::NewRunner({.executor = network.Main(),
                                   .relayExecutors = [&network] { return network.Next(); },
                                   .server = {"bench", "bench", address},
                                   .token = kToken,
                                   .clientID = "bench-client",
                                   .tls = *tls,
                                   .hooks = hooks});
  runner->Start();
  // The runner uses the pool's executors, and its hooks refer to locals of this function. It is
  // therefore stopped and waited for before the pool stops and the locals go away.
  WaitForParent();
  runner->Stop();
  runner->Wait();
  network.Stop();
  return 0;
}

// ---- visitors (this process, blocking sockets) -------------------------------

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // A failed socket() is caught here too, since connect on -1 fails. On success the caller owns
  // the descriptor and must close it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // send may accept fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // Zero means the peer closed before n bytes came, which counts as failure just as an error
    // does.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Header(int fd, char mode, uint64_t size) {
  char h[9];
  h[0] = mode;
  std::memcpy(h + 1, &size, 8);
  return SendAll(fd, h, sizeof h);
}

// One stream: 'U' sends `size` bytes and waits for the answer, 'D' receives them.
bool Stream(uint16_t port, char mode, uint64_t size) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  // The buffer belongs to the thread, so concurrent streams share nothing. Its contents don't
  // matter, because the service only counts what it receives.
  static thread_local std::vector<char> buf(1 << 20, 'x');
  bool ok = Header(fd, mode, size);
  for (uint64_t done = 0; ok && done < size;) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - done));
    if (mode == 'U') {
      ok = SendAll(fd, buf.data(), chunk);
      done += chunk;
    } else {
      const ssize_t r = ::recv(fd, buf.data(), chunk, 0);
      ok = r > 0;
      // recv may return less than the chunk, so progress follows the bytes that really came; a
      // close before `size` bytes makes the stream fail.
      done += r > 0 ? static_cast<uint64_t>(r) : 0;
    }
  }
  if (ok && mode == 'U') {
    char ack;
    ok = RecvAll(fd, &ack, 1) && ack == 'K';
  }
  ::close(fd);
  return ok;
}

// Bytes per second over `streams` concurrent streams of `each` bytes (those that completed).
double Throughput(uint16_t port, char mode, int streams, uint64_t each, int* failed) {
  std::atomic<int> failures{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    // Capturing by reference is sound because the threads are joined before these locals go out of
    // scope.
    threads.emplace_back([&] {
      if (!Stream(port, mode, each)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failures > 0 && failed == nullptr) {
    std::fprintf(stderr, "%d %c stream(s) failed\n", failures.load(), mode);
  }
  if (failed != nullptr) *failed = failures;
  // Failed streams add no bytes, but their time still counts: 32 streams of 32 MiB with 2 failures
  // in 2 s give 30 * 33554432 / 2, about 0.503 GB/s.
  return static_cast<double>(each) * (streams - failures) / seconds;
}

// Connect, one-byte echo, close: the durations in milliseconds, sorted.
std::vector<double> SetupLatencies(uint16_t port, int count) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const int fd = Connect(port);
    char back = 0;
    // Mode byte and payload leave in one send, so the echo costs a single round trip after the
    // connect.
    const bool ok = fd >= 0 && SendAll(fd, "Ex", 2) && RecvAll(fd, &back, 1) && back == 'x';
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "echo connection %d failed\n", i);
      // Failed connections are left out, so the result can hold fewer than `count` values, or
      // none.
      continue;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Rounds to the nearest rank: for 1000 values, p = 0.99 gives 0.99 * 999 + 0.5 = 989.51, so
  // index 989. The empty case is handled first because size() - 1 would wrap around.
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[i];
}

// Opens `count` echo connections and keeps them until the returned fds are closed.
std::vector<int> OpenRelays(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    char back = 0;
    // Waiting for the echo proves that the connection reaches the service, so whoever measures
    // memory next finds these relays established.
    if (fd < 0 || !SendAll(fd, "Ex", 2) || !RecvAll(fd, &back, 1)) {
      std::fprintf(stderr, "open relay %d failed\n", i);
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  // The caller owns these descriptors; there may be fewer than `count`, as failed ones were closed
  // and skipped.
  return fds;
}

}  // namespace lunvar::bench
