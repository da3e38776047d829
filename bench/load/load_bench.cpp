// Load over time: the client service with four server groups, each group
// relaying 128 concurrent visitors with continuous traffic, for a set time
// (10 minutes by default). Every sample period the client's open descriptors,
// threads and resident memory are recorded, with the relays each group has
// open; every period one more visitor per group is tried, which the
// 128-relay limit must refuse. At the end: whether any relay was lost (a
// visitor whose echo failed or whose connection ended before the end), other
// than those refusals, and whether any session broke.
//
//   load_bench [--seconds 600] [--relays 128] [--extra 2] [--chunk 8192]
//              [--interval-ms 20] [--sample-seconds 10] [--client-threads 2]
//
// The four substitute tunnel servers, the local echo service and the visitors
// run in this process; the client (a Service with its runners) runs in a
// child process of its own, so that the figures sampled are the client's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/service.hpp"
#include "tunnel_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// As a completion token this makes every co_await below yield a tuple with the error code first,
// so a failed read, write or connect is handled where it happens instead of being thrown out of
// the coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr char kToken[] = "loadtoken0123456789";
constexpr int kGroups = 4;
// Compared with the whole log message, while kBroken is matched as a prefix because the cause
// follows it. Both must follow the client's wording: if a text changes there, its counter stays at
// 0, and for kBroken the check that no session broke then passes without testing anything.
constexpr char kSlotWarning[] = "并发连接达到 128，拒绝新连接";
constexpr char kBroken[] = "连接已中断: ";

struct Args {
  int seconds = 600;
  int relays = 128;
  int extra = 2;
  size_t chunk = 8192;
  int intervalMs = 20;
  int sampleSeconds = 10;
  int clientThreads = 2;
};

// Options are read in pairs, name then number, and the number is converted before the name is
// looked at. A value std::stol cannot read, or an unknown name, throws; main turns that into exit
// code 2. "--minutes 10" and "--seconds 600" give the same run, and the later of two wins.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const long v = std::stol(argv[i + 1]);
    if (k == "--seconds") a.seconds = int(v);
    else if (k == "--minutes") a.seconds = int(v * 60);
    else if (k == "--relays") a.relays = int(v);
    else if (k == "--extra") a.extra = int(v);
    else if (k == "--chunk") a.chunk = size_t(v);
    else if (k == "--interval-ms") a.intervalMs = int(v);
    else if (k == "--sample-seconds") a.sampleSeconds = int(v);
    else if (k == "--client-threads") a.clientThreads = int(v);
    else throw std::runtime_error("unknown option " + k);
  }
  return a;
}

// ---- the client (child process) ----------------------------------------------
//
// `--client DIR THREADS ADDRESS...`: a Service with one group per address,
// all connected. Prints "ONLINE" once every group is online, then answers
// each line "SNAP" on its standard input with one line:
//   "ACTIVE a b c d WARN <slot warnings> BROKEN <session breaks> UP <n> DOWN <n>"
// and ends (Close) when its standard input closes.
int ClientMain(const std::string& dir, int threads, const std::vector<std::string>& addresses) {
  // The defaults are kept except for the token and the server list. The loop gives the groups the
  // IDs g0, g1 and so on in the order of the addresses, and Connect below uses those same IDs.
  lunvar::config::Config cfg = lunvar::config::Default();
  cfg.Token = kToken;
  cfg.Servers.clear();
  for (size_t i = 0; i < addresses.size(); ++i) {
    cfg.Servers.push_back({"g" + std::to_string(i), "group " + std::to_string(i), addresses[i]});
  }
  auto service = lunvar::client::Service::New(std::filesystem::path(dir) / "config.json", cfg,
                                              {.networkThreads = threads});
  // The sink may be called from the service's network threads while the loop at the end reads the
  // counters, so they are atomic. The sink holds them by reference, which is why Close comes
  // before this function returns normally.
  std::atomic<long> warnings{0}, broken{0};
  service->SetLogSink([&](const lunvar::client::Log& l) {
    if (l.Message == kSlotWarning) ++warnings;
    // Searching backwards from position 0 can match only at position 0, so this is a prefix test
    // that does not scan the whole message.
    if (l.Message.rfind(kBroken, 0) == 0) {
      ++broken;
      std::cerr << "client: " << l.Group << ": " << l.Message << "\n";
    }
  });
  for (const auto& s : cfg.Servers) {
    if (auto st = service->Connect(s.ID); !st) {
      std::cerr << "client: connect " << s.ID << ": " << st.error().text() << "\n";
      return 1;
    }
  }
  // All groups must be online within one snapshot. A group that drops while another is still
  // connecting keeps the loop going, so the parent takes its idle figures from a client with all
  // sessions up.
  for (;;) {
    const auto snap = service->Snapshot();
    bool all = true;
    for (const auto& g : snap.Groups) all = all && g.Status == "online";
    if (all) break;
    std::this_thread::sleep_for(20ms);
  }
  // std::endl matters here: standard output is a pipe, so without the flush the line could stay in
  // the buffer while the parent blocks in ReadLine. The same holds for each answer below.
  std::cout << "ONLINE" << std::endl;
  std::string line;
  // The content of the line is not examined, so any line gets one answer. When the parent closes
  // its end of the pipe, getline fails and the loop falls through to Close.
  while (std::getline(std::cin, line)) {
    const auto snap = service->Snapshot();
    std::ostringstream out;
    out << "ACTIVE";
    for (const auto& g : snap.Groups) out << ' ' << g.Active;
    out << " WARN " << warnings << " BROKEN " << broken << " UP " << snap.Upload << " DOWN " << snap.Download;
    std::cout << out.str() << std::endl;
  }
  service->Close();
  return 0;
}

// Runs this same executable again in client mode, with one pipe on its standard input and one on
// its standard output. The object owns both pipe ends and the child. Requests and answers go in
// strict turn, one line each, so a Send must be followed by one ReadLine before the next Send.
class ClientProcess {
 public:
  explicit ClientProcess(std::vector<std::string> args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    // The child has to close its copy of the write end of its own input pipe. If it kept it,
    // closing in_ in the parent would not give end of file, ClientMain would wait on and the
    // destructor would hang in waitpid.
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // The first entry is just the program name; main looks for "--client" in the one after it.
      // The strings in args own the characters these pointers refer to, so they have to stay
      // unchanged until execv.
      std::vector<char*> argv{const_cast<char*>("load_bench")};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv("/proc/self/exe", argv.data());
      // Reached only when execv failed. _Exit skips the destructors and the flushing of output
      // buffers copied from the parent, which would otherwise act a second time in this process.
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  // Closing the child's input is the request to end; the wait then lasts until its Close has
  // finished, and reaps it. The output pipe stays open until after that, so a last write by the
  // child does not hit a closed pipe.
  ~ClientProcess() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // A short or failed write counts as the client being gone. BenchMain ignores SIGPIPE, so writing
  // to a dead client returns an error here and becomes an exception instead of killing the
  // process.
  void Send(const std::string& line) {
    const std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) != ssize_t(l.size())) throw std::runtime_error("client gone");
  }
  // Reading byte by byte takes nothing beyond the newline, so no buffer has to be kept between
  // calls. End of file returns what was read so far: a client that died at start gives an empty
  // line, which differs from "ONLINE".
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }
  // Finds "key:" at the start of a line and converts what follows; stol skips the blanks and stops
  // before the unit, so "VmRSS:   51200 kB" gives 51200. The result is -1 if the process or the
  // field is gone.
  long Status(const std::string& key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
  }
  // Each entry of the fd directory is one open descriptor. The error_code forms make a process
  // that vanishes during the walk end the count early rather than throw. The handle used for the
  // listing belongs to this process and is not counted.
  long OpenFds() const {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

// ---- the local service and the visitors (this process) -------------------------

asio::awaitable<void> Echo(tcp::socket s) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Data is echoed before the error is looked at, so bytes delivered together with an error
    // still go back. The socket is held by value in the coroutine and closes when it returns.
    if (n > 0) {
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
      if (wec) break;
    }
    if (ec) break;
  }
}

asio::awaitable<void> EchoServer(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    s.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Echo(std::move(s)), asio::detached);
  }
}

// Shared by the visitor threads and the main thread, hence the atomics and the mutex around
// events. A regular visitor adds to either established or neverEstablished, and lost is a subset
// of established; the set-up wait in BenchMain relies on that to know when all have been decided.
struct Totals {
  std::atomic<uint64_t> bytes{0};        // echoed bytes, counted once
  std::atomic<int> established{0};       // visitors whose first echo came back
  std::atomic<int> lost{0};              // established visitors that failed before the end
  std::atomic<int> refused{0};           // probes closed without an echo
  std::atomic<int> probeAccepted{0};     // probes that got an echo: the limit did not hold
  std::atomic<int> neverEstablished{0};  // regular visitors that never got an echo
  std::mutex mu;
  std::vector<std::string> events;
  void Note(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
};

// One regular visitor: a chunk out and its echo back, every interval, until `stop`.
asio::awaitable<void> Visitor(uint16_t port, int group, int index, const Args& args, Totals& t,
                              const std::atomic<bool>& stop) {
  // The coroutine keeps references to the arguments, the totals and the stop flag. BenchMain
  // therefore has to keep them alive until the visitor threads are joined and their io_context is
  // destroyed.
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) {
    ++t.neverEstablished;
    t.Note("group " + std::to_string(group) + " visitor " + std::to_string(index) + ": connect: " + cec.message());
    co_return;
  }
  s.set_option(tcp::no_delay(true));
  // Each visitor gets its own seed, for example 2005 for group 2, visitor 5, distinct while there
  // are at most 1000 visitors per group. Bytes delivered to the wrong visitor thus show up as
  // "echo differs".
  std::mt19937 random(uint32_t(group * 1000 + index));
  std::string out(args.chunk, '\0'), back(args.chunk, '\0');
  asio::steady_timer timer(ex);
  bool established = false;
  while (!stop) {
    // Fresh bytes each round, so a repeated or late echo of the previous chunk does not pass for
    // the current one.
    for (auto& c : out) c = char(random());
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    // The read is skipped when the write failed, and the tuple carries the write's error instead.
    // async_read waits for the full chunk, so an echo arriving in pieces is compared once, when
    // complete.
    auto [rec, r] = wec ? std::tuple{wec, size_t(0)} : co_await asio::async_read(s, asio::buffer(back), kTuple);
    const auto ec = wec ? wec : rec;
    if (ec || back != out) {
      // Once stop is set the run is over, and an error caused by the teardown is not counted as a
      // lost relay.
      if (stop) break;
      const std::string why = ec ? ec.message() : std::string("echo differs");
      if (established) {
        ++t.lost;
      } else {
        ++t.neverEstablished;
      }
      t.Note("group " + std::to_string(group) + " visitor " + std::to_string(index) + ": " + why);
      co_return;
    }
    if (!established) {
      established = true;
      ++t.established;
    }
    t.bytes += args.chunk;
    // The pause starts after the echo, so a round takes the interval plus the round trip. With
    // 8192 bytes and 20 ms a visitor makes at most 50 rounds, about 0.41 MB a second; 512 visitors
    // stay below about 210 MB/s.
    timer.expires_after(std::chrono::milliseconds(args.intervalMs));
    co_await timer.async_wait(kTuple);
  }
}

// One more visitor beyond the limit: refused when the connection ends
// without any echo.
asio::awaitable<void> Probe(uint16_t port, int group, Totals& t) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) co_return;
  const char one = 'p';
  // The result of the write is ignored on purpose of the count: a refused connection may already
  // be closed, and whether a byte comes back in the read below decides.
  co_await asio::async_write(s, asio::buffer(&one, 1), kTuple);
  asio::steady_timer timer(ex, 20s);
  timer.async_wait([&s](boost::system::error_code ec) {
    // A cancelled wait arrives with an error and leaves the socket alone. On expiry, closing the
    // socket makes the pending read finish without a byte, so a connection that stays silent for
    // 20 s is counted as refused.
    if (!ec) s.close();
  });
  char c = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&c, 1), kTuple);
  timer.cancel();
  if (n == 1) {
    ++t.probeAccepted;
    t.Note("group " + std::to_string(group) + ": a visitor beyond the limit was relayed");
  } else {
    ++t.refused;
  }
}

std::string Mib(long kib) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", kib / 1024.0);
  return buf;
}

int BenchMain(const Args& args) {
  ::signal(SIGPIPE, SIG_IGN);
  // The local echo service.
  asio::io_context localIo;
  // Port 0 lets the system choose a free port, which is read back below and given to the tunnel
  // servers as their local target.
  tcp::acceptor acceptor(localIo, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(localIo, EchoServer(acceptor), asio::detached);
  const uint16_t echoPort = acceptor.local_endpoint().port();
  auto localGuard = asio::make_work_guard(localIo);
  std::vector<std::thread> localThreads;
  for (int i = 0; i < 2; ++i) localThreads.emplace_back([&] { localIo.run(); });

  // Four tunnel servers, one account each.
  std::vector<std::unique_ptr<lunvar::devserver::TunnelServer>> servers;
  std::vector<std::string> addresses;
  std::vector<uint16_t> ports;
  for (int g = 0; g < kGroups; ++g) {
    lunvar::devserver::Options o;
    o.threads = 1;
    o.keepHistory = false;
    o.recordDataFrames = false;
    o.accounts = {{kToken, {{0, echoPort, "127.0.0.1", "echo", "TCP", "", ""}}, {}}};
    auto s = lunvar::devserver::TunnelServer::Start(std::move(o));
    if (!s) {
      std::cerr << "server: " << s.error().text() << "\n";
      return 1;
    }
    addresses.push_back(s.value()->address());
    ports.push_back(s.value()->TunnelPort(kToken, 0));
    servers.push_back(std::move(s.value()));
  }

  // The client, in a private home.
  char tmpl[] = "/tmp/lunvar-load-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  // The environment has to be changed before ClientProcess forks, as the child inherits it there.
  // This keeps the client from reading or writing the user's own configuration and data.
  const std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  std::vector<std::string> clientArgs{"--client", home, std::to_string(args.clientThreads)};
  clientArgs.insert(clientArgs.end(), addresses.begin(), addresses.end());
  ClientProcess client(clientArgs);
  if (client.ReadLine() != "ONLINE") {
    std::cerr << "the client did not come online\n";
    return 1;
  }
  const long fdsIdle = client.OpenFds(), threadsIdle = client.Status("Threads"), rssIdle = client.Status("VmRSS");

  // The visitors: `relays` per group, established one group after another.
  Totals totals;
  std::atomic<bool> stop{false};
  asio::io_context visitorIo;
  // The threads below start before any visitor exists; without the guard run() would find no work
  // and return at once.
  auto visitorGuard = asio::make_work_guard(visitorIo);
  std::vector<std::thread> visitorThreads;
  for (int i = 0; i < 2; ++i) visitorThreads.emplace_back([&] { visitorIo.run(); });
  const auto start = Clock::now();
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < args.relays; ++i) {
      asio::co_spawn(visitorIo, Visitor(ports[g], g, i, args, totals, stop), asio::detached);
    }
  }
  const int wanted = kGroups * args.relays;
  // Each visitor ends up in exactly one of the two counters, so their sum reaching 4 x 128 = 512
  // means all are decided. After 120 s the run goes on regardless, and the comparison of
  // established with wanted at the end reports the shortfall.
  while (totals.established + totals.neverEstablished < wanted && Clock::now() - start < 120s) {
    std::this_thread::sleep_for(50ms);
  }
  const double setup = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d of %d relays established in %.1f s (client idle: %ld fds, %ld threads, %s MiB)\n",
              totals.established.load(), wanted, setup, fdsIdle, threadsIdle, Mib(rssIdle).c_str());
  int probes = 0;
  for (int g = 0; g < kGroups; ++g) {
    for (int i = 0; i < args.extra; ++i, ++probes) asio::co_spawn(visitorIo, Probe(ports[g], g, totals), asio::detached);
  }

  std::printf("%8s %6s %8s %9s %-20s %8s %8s %6s\n", "time", "fds", "threads", "RSS MiB", "active per group",
              "MB/s", "refused", "lost");
  long fdsMin = 1 << 30, fdsMax = 0, thrMin = 1 << 30, thrMax = 0, rssMin = 1L << 40, rssMax = 0;
  uint64_t lastBytes = totals.bytes;
  auto lastAt = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(args.seconds);
  std::string lastSnap;
  for (int sample = 1;; ++sample) {
    // The last period is cut so that a sample falls on the end: 25 s with a 10 s period gives
    // samples near 10, 20 and 25 s.
    const auto next = std::min(end, lastAt + std::chrono::seconds(args.sampleSeconds));
    std::this_thread::sleep_until(next);
    const auto now = Clock::now();
    client.Send("SNAP");
    lastSnap = client.ReadLine();
    const long fds = client.OpenFds(), thr = client.Status("Threads"), rss = client.Status("VmRSS");
    fdsMin = std::min(fdsMin, fds), fdsMax = std::max(fdsMax, fds);
    thrMin = std::min(thrMin, thr), thrMax = std::max(thrMax, thr);
    rssMin = std::min(rssMin, rss), rssMax = std::max(rssMax, rss);
    const uint64_t bytes = totals.bytes;
    // Divided by the time that really passed between the two samples, not by the nominal period,
    // so a late wake-up does not distort the rate.
    const double rate = double(bytes - lastBytes) / std::chrono::duration<double>(now - lastAt).count() / 1e6;
    std::istringstream snap(lastSnap);
    std::string word, active;
    snap >> word;
    for (int g = 0; g < kGroups; ++g) {
      std::string a;
      snap >> a;
      active += (g ? "/" : "") + a;
    }
    std::printf("%7llds %6ld %8ld %9s %-20s %8.1f %8d %6d\n",
                (long long)std::chrono::duration_cast<std::chrono::seconds>(now - start).count(), fds, thr,
                Mib(rss).c_str(), active.c_str(), rate, totals.refused.load(), totals.lost.load());
    std::fflush(stdout);
    lastBytes = bytes;
    lastAt = now;
    // Leaving before new probes are sent means the final sample starts none. With the defaults, 60
    // samples give 59 rounds of 4 probes, plus the first 8: 244 in all.
    if (now >= end) break;
    // One visitor beyond the limit per group and period.
    for (int g = 0; g < kGroups; ++g, ++probes) asio::co_spawn(visitorIo, Probe(ports[g], g, totals), asio::detached);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // Set before the wait for the probes, so the visitors finish their current round and end; errors
  // they meet from now on are not counted.
  stop = true;
  // Probes still out get their answer (or their 20 s limit) before the count.
  for (auto wait = Clock::now(); totals.refused + totals.probeAccepted < probes && Clock::now() - wait < 25s;) {
    std::this_thread::sleep_for(50ms);
  }

  long warnings = 0, broken = 0;
  {
    // Taken from the last SNAP answer, which came before stop was set. Each figure follows its
    // label, and other words are passed over.
    std::istringstream snap(lastSnap);
    for (std::string w; snap >> w;) {
      if (w == "WARN") snap >> warnings;
      if (w == "BROKEN") snap >> broken;
    }
  }
  std::printf("\nafter %.0f s: %.2f GB echoed (%.1f MB/s on average)\n", elapsed, totals.bytes / 1e9,
              totals.bytes / elapsed / 1e6);
  std::printf("client: fds %ld..%ld (idle %ld), threads %ld..%ld (idle %ld), RSS %s..%s MiB (idle %s)\n", fdsMin,
              fdsMax, fdsIdle, thrMin, thrMax, threadsIdle, Mib(rssMin).c_str(), Mib(rssMax).c_str(),
              Mib(rssIdle).c_str());
  std::printf("relays: %d established of %d, %d lost, %d never established\n", totals.established.load(), wanted,
              totals.lost.load(), totals.neverEstablished.load());
  std::printf("beyond the limit: %d of %d refused, %d relayed; %ld slot warnings logged; %ld sessions broke\n",
              totals.refused.load(), probes, totals.probeAccepted.load(), warnings, broken);
  for (const auto& e : totals.events) std::printf("  %s\n", e.c_str());
  // The slot warnings are printed but take no part in the verdict. Comparing established with
  // wanted also catches visitors that had neither succeeded nor failed.
  const bool ok = totals.lost == 0 && totals.neverEstablished == 0 && totals.established == wanted &&
                  totals.probeAccepted == 0 && totals.refused == probes && broken == 0;
  std::printf("%s\n", ok ? "PASS: no relay lost besides the refusals of the 128-relay limit"
                         : "FAIL: relays were lost or the limit did not hold");

  // stop() makes run() return even with probes or timers pending. The threads are joined before
  // the totals and the flag they use go out of scope.
  visitorGuard.reset();
  visitorIo.stop();
  for (auto& t : visitorThreads) t.join();
  localGuard.reset();
  localIo.stop();
  for (auto& t : localThreads) t.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // The child mode is tested first, so its positional arguments do not reach Parse. Exit codes:
    // 0 for a pass, 1 for a failed run or start, 2 for an exception.
    if (argc >= 4 && std::string(argv[1]) == "--client") {
      return ClientMain(argv[2], std::stoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    }
    return BenchMain(Parse(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << "load_bench: " << e.what() << "\n";
    return 2;
  }
}
