// lunvar-tunnel-server: the substitute tunnel server as a command, for demos
// and benchmarks. Logs what it does to standard output until SIGINT/SIGTERM.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>

#include "command_line.hpp"
#include "tunnel_server.hpp"

namespace {

void PrintLine(const std::string& line) {
  static std::mutex mu;
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  std::lock_guard lock(mu);
  std::printf("%s.%03d %s\n", stamp, static_cast<int>(ms), line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lunvar::devserver;
  auto cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl) {
    std::cerr << "lunvar-tunnel-server: " << cl.error().text() << "\n" << kUsage;
    return 2;
  }
  if (cl->help) {
    std::cout << kUsage;
    return 0;
  }
  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  cl->options.log = PrintLine;
  cl->options.keepHistory = false;  // nobody inspects the records of a command
  auto server = TunnelServer::Start(std::move(cl->options));
  if (!server) {
    std::cerr << "lunvar-tunnel-server: " << server.error().text() << "\n";
    return 1;
  }
  int sig = 0;
  sigwait(&stopSignals, &sig);
  PrintLine("stopping");
  (*server)->Stop();
  return 0;
}
