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
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "tunnel_server.hpp"
#include "workloads.hpp"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using namespace lunvar::bench;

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

// The cipher the engine and the tunnel server negotiate (TLS 1.3,
// AES-256-GCM): one core's time to encrypt one GiB in full 16 KiB records
// and to decrypt it again, the floor of what relaying a GiB costs.
double CipherSecondsPerGiB() {
  constexpr size_t kRecord = 16 * 1024;
  constexpr size_t kRecords = (size_t{1} << 30) / kRecord;
  std::vector<unsigned char> plain(kRecord, 'p'), sealed(kRecord), opened(kRecord);
  unsigned char key[32] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const auto start = Clock::now();
  for (int pass = 0; pass < 2; ++pass) {
    const bool encrypt = pass == 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0);
    for (size_t i = 0; i < kRecords; ++i) {
      std::memcpy(iv, &i, sizeof i);  // a fresh nonce per record, as TLS does; same key
      int n = 0;
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1);
      if (encrypt) {
        EVP_CipherUpdate(ctx, sealed.data(), &n, plain.data(), static_cast<int>(kRecord));
        EVP_CipherFinal_ex(ctx, sealed.data() + n, &n);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, sizeof tag, tag);
      } else {
        EVP_CipherUpdate(ctx, opened.data(), &n, sealed.data(), static_cast<int>(kRecord));
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag);
        // Only the last record's tag is kept, so the others fail the check:
        // the work is the same.
        EVP_CipherFinal_ex(ctx, opened.data() + n, &n);
      }
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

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
  const double cipher = CipherSecondsPerGiB();
  std::printf(
      "AES-256-GCM on one core, encrypt + decrypt of 1 GiB in 16 KiB records: %.3f s; "
      "engine CPU per GiB relayed = %.2f x that\n",
      cipher, perGiB(costB.engine, costB.gib) / cipher);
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
