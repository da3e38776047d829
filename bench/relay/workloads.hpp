// The workloads of the relay benchmarks, shared by relay_bench and peer_bench:
// the local service and the engine as child processes of the benchmark
// program, and the visitors (blocking sockets in the benchmark process).
//
// A program using them answers `--service` with ServiceMain() and
// `--engine ADDRESS THREADS` with EngineMain(); Child starts the program
// itself (/proc/self/exe) with such arguments.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace lunvar::bench {

inline constexpr char kToken[] = "bench-token";

// ---- the local service (child process) ---------------------------------------
//
// The first byte of a connection chooses what it does:
//   'U' + 8-byte length N: reads N bytes, then answers one byte;
//   'D' + 8-byte length N: sends N bytes, then waits for the peer to close;
//   'E': returns every further byte until the peer closes.
// Prints "PORT <port>" and serves on 127.0.0.1 until its standard input closes.
int ServiceMain();

// ---- the engine (child process) ----------------------------------------------
//
// A Runner with the bench token against the tunnel server at `address`;
// prints "ONLINE" once online and runs until its standard input closes.
int EngineMain(const std::string& address, int threads);

// Waits until the parent closes our standard input.
void WaitForParent();

class Child {
 public:
  Child(std::vector<std::string> args) {
    int in[2], out[2];
    // Close-on-exec: a later child must not hold this one's ends open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      argv.push_back(program_invocation_short_name);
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

int Connect(uint16_t port);
bool SendAll(int fd, const char* p, size_t n);
bool RecvAll(int fd, char* p, size_t n);
bool Header(int fd, char mode, uint64_t size);
// One stream: 'U' sends `size` bytes and waits for the answer, 'D' receives them.
bool Stream(uint16_t port, char mode, uint64_t size);
// Bytes per second over `streams` concurrent streams of `each` bytes,
// counting only the streams that completed; `failed`, when given, receives
// how many did not (a tunnel that refuses some, beyond its limit).
double Throughput(uint16_t port, char mode, int streams, uint64_t each, int* failed = nullptr);
// Connect, one-byte echo, close: the durations in milliseconds, sorted.
std::vector<double> SetupLatencies(uint16_t port, int count);
double Percentile(const std::vector<double>& sorted, double p);
// Opens `count` echo connections and keeps them until the returned fds are closed.
std::vector<int> OpenRelays(uint16_t port, int count);

}  // namespace lunvar::bench
