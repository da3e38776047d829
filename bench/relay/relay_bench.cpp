// Relay benchmark on loopback: (a) visitors straight to a local service, and
// (b) the same visitors through the substitute tunnel server (in this
// process) and the engine (a Runner in a child process) to that service.
//
// Measured in one run: single-stream throughput each way, aggregate
// throughput of concurrent streams each way, connection set-up latency
// (connect, one-byte echo, close), CPU time per GiB and peak RSS with open
// relays. The local service runs in a child process of its own, so that its
// CPU and memory in (a) compare with the engine's in (b).
//
//   relay_bench [--size-mib 1024] [--streams 32] [--connections 1000] [--relays 128]
//               [--server-threads 2] [--engine-threads 2] [--quick]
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
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/runner.hpp"
#include "security/tls.hpp"
#include "tunnel_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "bench-token";

// ---- the local service (child process) ---------------------------------------
//
// The first byte of a connection chooses what it does:
//   'U' + 8-byte length N: reads N bytes, then answers one byte;
//   'D' + 8-byte length N: sends N bytes, then waits for the peer to close;
//   'E': returns every further byte until the peer closes.

asio::awaitable<void> ServeLocal(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  // One 64 KiB buffer per connection, as the engine's relays have.
  std::vector<char> buf(64 * 1024);
  char mode = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&mode, 1), kTuple);
  if (ec) co_return;
  if (mode == 'U' || mode == 'D') {
    uint64_t size = 0;
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(&size, 8), kTuple);
    if (lec) co_return;
    if (mode == 'U') {
      uint64_t got = 0;
      while (got < size) {
        auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kTuple);
        got += rn;
        if (rec) co_return;
      }
      char ack = 'K';
      co_await asio::async_write(s, asio::buffer(&ack, 1), kTuple);
    } else {
      uint64_t sent = 0;
      while (sent < size) {
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - sent));
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), kTuple);
        if (wec) co_return;
        sent += wn;
      }
    }
  }
  // Echo (or wait for the close after U and D).
  for (;;) {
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
    auto [ec, s] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kTuple);
    if (ec) break;
    asio::co_spawn(s.get_executor(), ServeLocal(tcp::socket(std::move(s))), asio::detached);
  }
}

// Waits until the parent closes our standard input.
void WaitForParent() {
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

int ServiceMain() {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(io, AcceptLocal(acceptor), asio::detached);
  std::printf("PORT %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  WaitForParent();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

// ---- the engine (child process) ----------------------------------------------

int EngineMain(const std::string& address, int threads) {
  namespace client = lunvar::client;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<bool> online{false};
  client::Hooks hooks;
  hooks.State = [&](const std::string& status, const std::string& detail) {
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
  std::atomic<uint64_t> up{0}, down{0};
  hooks.Traffic = [&](uint64_t u, uint64_t d) {
    up.fetch_add(u, std::memory_order_relaxed);
    down.fetch_add(d, std::memory_order_relaxed);
  };
  hooks.Visit = [](const std::string&, const std::string&, bool) {};
  hooks.Active = [](int) {};
  hooks.Blocked = [](const std::string&) { return false; };
  hooks.Reconnect = [] { return false; };
  auto tls = lunvar::security::TLSConfig();
  if (!tls) {
    std::fprintf(stderr, "engine: %s\n", tls.error().text().c_str());
    return 1;
  }
  auto runner =
      client::NewRunner(io.get_executor(), lunvar::CancelToken(), {"bench", "bench", address},
                        kToken, "bench-client", *tls, hooks, lunvar::Timings{});
  runner->Start();
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      pthread_setname_np(pthread_self(), "engine");
      io.run();
    });
  }
  WaitForParent();
  runner->Stop();
  runner->Wait();
  guard.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}

// ---- child processes, seen from the parent -----------------------------------

class Child {
 public:
  Child(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      static std::string self = "relay_bench";
      argv.push_back(self.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(stdout_);
  }
  // The next line the child prints.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(stdout_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  pid_t pid() const { return pid_; }

  // User + system CPU time of the whole process so far.
  std::chrono::nanoseconds Cpu() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = content.rfind(')');
    std::istringstream rest(content.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return std::chrono::nanoseconds(static_cast<long long>((utime + stime) / tick * 1e9));
  }
  // A field of /proc/PID/status in KiB (VmRSS, VmHWM).
  long StatusKiB(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// ---- visitors (this process, blocking sockets) -------------------------------

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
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

// Bytes per second over `streams` concurrent streams of `each` bytes.
double Throughput(uint16_t port, char mode, int streams, uint64_t each) {
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      if (!Stream(port, mode, each)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) std::fprintf(stderr, "a %c stream failed\n", mode);
  return static_cast<double>(each) * streams / seconds;
}

// Connect, one-byte echo, close: the durations in milliseconds, sorted.
std::vector<double> SetupLatencies(uint16_t port, int count) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const int fd = Connect(port);
    char back = 0;
    const bool ok = fd >= 0 && SendAll(fd, "Ex", 2) && RecvAll(fd, &back, 1) && back == 'x';
    if (fd >= 0) ::close(fd);
    if (!ok) {
      std::fprintf(stderr, "echo connection %d failed\n", i);
      continue;
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(out.begin(), out.end());
  return out;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[i];
}

// Opens `count` echo connections and keeps them until the returned fds are closed.
std::vector<int> OpenRelays(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    char back = 0;
    if (fd < 0 || !SendAll(fd, "Ex", 2) || !RecvAll(fd, &back, 1)) {
      std::fprintf(stderr, "open relay %d failed\n", i);
      if (fd >= 0) ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  return fds;
}

struct Args {
  uint64_t sizeMiB = 1024;
  int streams = 32;
  int connections = 1000;
  int relays = 128;
  int serverThreads = 0;  // 0: as many as the engine has, at least 2
  int engineThreads = 2;
  std::string only;  // one throughput phase: up, down, up-n or down-n
};

struct Row {
  std::string name;
  double a, b;
  bool higherIsBetter;
  std::string note;
};

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

int BenchMain(const Args& args) {
  ::signal(SIGPIPE, SIG_IGN);
  const uint64_t size = args.sizeMiB << 20;
  const double gib = static_cast<double>(size) / (1 << 30);
  const uint64_t each = size / static_cast<uint64_t>(args.streams);

  Child service({"--service"});
  const auto portLine = service.ReadLine();
  const uint16_t servicePort = static_cast<uint16_t>(std::stoi(portLine.substr(5)));

  lunvar::devserver::Options options;
  options.threads = args.serverThreads;
  options.recordDataFrames = false;
  options.accounts = {{kToken, {{0, servicePort, "127.0.0.1", "bench", "TCP", "", ""}}, {}}};
  auto started = lunvar::devserver::TunnelServer::Start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().text().c_str());
    return 1;
  }
  auto& server = *started.value();
  const uint16_t tunnelPort = server.TunnelPort(kToken, 0);

  auto engine = std::make_unique<Child>(
      std::vector<std::string>{"--engine", server.address(), std::to_string(args.engineThreads)});
  if (engine->ReadLine() != "ONLINE") {
    std::fprintf(stderr, "the engine did not come online\n");
    return 1;
  }

  std::vector<Row> rows;
  struct Load {
    std::string label;
    double engineCores, serverCores;
  };
  std::vector<Load> loads;
  struct Cost {
    std::chrono::nanoseconds service{0}, engine{0}, server{0};
    double gib = 0;
  } costA, costB;

  auto measure = [&](const char* label, char mode, int streams, uint64_t bytesEach) {
    std::fprintf(stderr, "%s...\n", label);
    auto s0 = service.Cpu();
    const double a = Throughput(servicePort, mode, streams, bytesEach);
    costA.service += service.Cpu() - s0;
    costA.gib += gib;
    s0 = service.Cpu();
    const auto e0 = engine->Cpu();
    const auto v0 = server.CpuTime();
    const auto t0 = Clock::now();
    const double b = Throughput(tunnelPort, mode, streams, bytesEach);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const auto engineCpu = engine->Cpu() - e0;
    const auto serverCpu = server.CpuTime() - v0;
    costB.service += service.Cpu() - s0;
    costB.engine += engineCpu;
    costB.server += serverCpu;
    costB.gib += gib;
    // Cores busy while (b) ran: a figure near 1.0 per stream marks the stage that limits it.
    loads.push_back({label, std::chrono::duration<double>(engineCpu).count() / wall,
                     std::chrono::duration<double>(serverCpu).count() / wall});
    rows.push_back({label, a / 1e9, b / 1e9, true, "GB/s"});
  };
  auto want = [&](const char* phase) { return args.only.empty() || args.only == phase; };
  if (want("up")) measure("1 stream, upload (visitor to service)", 'U', 1, size);
  if (want("down")) measure("1 stream, download (service to visitor)", 'D', 1, size);
  if (want("up-n")) {
    measure((std::to_string(args.streams) + " streams, upload").c_str(), 'U', args.streams, each);
  }
  if (want("down-n")) {
    measure((std::to_string(args.streams) + " streams, download").c_str(), 'D', args.streams, each);
  }
  if (!args.only.empty()) {
    for (const auto& r : rows) std::printf("%s: %.3f / %.3f GB/s\n", r.name.c_str(), r.a, r.b);
    for (const auto& l : loads) {
      std::printf("cores: engine %.2f, server %.2f\n", l.engineCores, l.serverCores);
    }
    return 0;
  }

  std::fprintf(stderr, "connection set-up...\n");
  const auto latA = SetupLatencies(servicePort, args.connections);
  const size_t channelsBefore = server.Channels().size();
  const auto latB = SetupLatencies(tunnelPort, args.connections);
  // From the announcement to the engine's registration of the work connection.
  std::vector<double> reaction;
  {
    const auto channels = server.Channels();
    for (size_t i = channelsBefore; i < channels.size(); ++i) {
      if (!channels[i].paired) continue;
      reaction.push_back(
          std::chrono::duration<double, std::milli>(channels[i].pairedAt - channels[i].announcedAt)
              .count());
    }
    std::sort(reaction.begin(), reaction.end());
  }
  rows.push_back({"set-up + 1-byte echo + close, p50", Percentile(latA, 0.5), Percentile(latB, 0.5),
                  false, "ms"});
  rows.push_back({"set-up + 1-byte echo + close, p99", Percentile(latA, 0.99),
                  Percentile(latB, 0.99), false, "ms"});

  auto perGiB = [](std::chrono::nanoseconds cpu, double g) {
    return std::chrono::duration<double>(cpu).count() / g;
  };
  rows.push_back({"CPU per GiB relayed (a: service, b: engine)", perGiB(costA.service, costA.gib),
                  perGiB(costB.engine, costB.gib), false, "s"});

  // Memory: a fresh engine and a fresh service, each with the open connections only.
  std::fprintf(stderr, "%d open relays...\n", args.relays);
  engine.reset();
  double rssA = 0, rssB = 0, engineIdle = 0;
  {
    Child fresh({"--service"});
    const uint16_t port = static_cast<uint16_t>(std::stoi(fresh.ReadLine().substr(5)));
    auto fds = OpenRelays(port, args.relays);
    rssA = fresh.StatusKiB("VmHWM") / 1024.0;
    for (int fd : fds) ::close(fd);
  }
  {
    Child freshEngine({"--engine", server.address(), std::to_string(args.engineThreads)});
    if (freshEngine.ReadLine() != "ONLINE") {
      std::fprintf(stderr, "the engine did not come online\n");
      return 1;
    }
    engineIdle = freshEngine.StatusKiB("VmRSS") / 1024.0;
    auto fds = OpenRelays(tunnelPort, args.relays);
    rssB = freshEngine.StatusKiB("VmHWM") / 1024.0;
    for (int fd : fds) ::close(fd);
  }
  rows.push_back({"peak RSS with " + std::to_string(args.relays) + " open (a: service, b: engine)",
                  rssA, rssB, false, "MiB"});

  std::printf(
      "\nRelay benchmark on loopback: %llu MiB per direction, %d streams, %d connections, "
      "%d open relays; server threads %d, engine threads %d\n",
      static_cast<unsigned long long>(args.sizeMiB), args.streams, args.connections, args.relays,
      args.serverThreads, args.engineThreads);
  std::printf(
      "(a) visitor -> local service directly; (b) visitor -> tunnel server -> engine -> "
      "local service\n\n");
  std::printf("%-50s %12s %12s %9s  %s\n", "", "(a) direct", "(b) tunnel", "b/a", "unit");
  for (const auto& r : rows) {
    std::printf("%-50s %12s %12s %9s  %s\n", r.name.c_str(), Fixed(r.a, 3).c_str(),
                Fixed(r.b, 3).c_str(), r.a > 0 ? Fixed(r.b / r.a, 2).c_str() : "-", r.note.c_str());
  }
  std::printf("\nengine RSS online without relays: %.1f MiB; per open relay: %.1f KiB\n",
              engineIdle, (rssB - engineIdle) * 1024 / std::max(1, args.relays));
  std::printf("tunnel server CPU per GiB relayed: %.3f s (its %d threads, in the bench process)\n",
              perGiB(costB.server, costB.gib), args.serverThreads);
  std::printf(
      "of the set-up through the tunnel, announcement to work-connection registration "
      "(engine: local dial, TLS dial, registration): p50 %.3f ms, p99 %.3f ms\n",
      Percentile(reaction, 0.5), Percentile(reaction, 0.99));
  for (const auto& l : loads) {
    std::printf("cores busy during (b) %-40s engine %.2f, server %.2f\n", (l.label + ":").c_str(),
                l.engineCores, l.serverCores);
  }
  std::printf("local service CPU per GiB: (a) %.3f s, (b) %.3f s\n",
              perGiB(costA.service, costA.gib), perGiB(costB.service, costB.gib));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (!a.empty() && a[0] == "--service") return ServiceMain();
  if (a.size() == 3 && a[0] == "--engine") return EngineMain(a[1], std::stoi(a[2]));
  Args args;
  for (size_t i = 0; i < a.size(); ++i) {
    auto next = [&]() -> long {
      if (i + 1 >= a.size()) {
        std::fprintf(stderr, "%s needs a value\n", a[i].c_str());
        std::exit(2);
      }
      return std::stol(a[++i]);
    };
    if (a[i] == "--size-mib")
      args.sizeMiB = static_cast<uint64_t>(next());
    else if (a[i] == "--streams")
      args.streams = static_cast<int>(next());
    else if (a[i] == "--connections")
      args.connections = static_cast<int>(next());
    else if (a[i] == "--relays")
      args.relays = static_cast<int>(next());
    else if (a[i] == "--server-threads")
      args.serverThreads = static_cast<int>(next());
    else if (a[i] == "--engine-threads")
      args.engineThreads = static_cast<int>(next());
    else if (a[i] == "--only" && i + 1 < a.size())
      args.only = a[++i];
    else if (a[i] == "--quick") {
      args.sizeMiB = 64;
      args.connections = 100;
    } else {
      std::fprintf(stderr,
                   "usage: relay_bench [--size-mib N] [--streams N] [--connections N] "
                   "[--relays N] [--server-threads N] [--engine-threads N] [--quick]\n"
                   "                   [--only up|down|up-n|down-n]\n");
      return 2;
    }
  }
  if (args.streams < 1 || args.sizeMiB < 1) return 2;
  // The server gets at least the engine's threads, so that it is not what limits.
  if (args.serverThreads <= 0) args.serverThreads = std::max(2, args.engineThreads);
  return BenchMain(args);
}
