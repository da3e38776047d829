// Peer benchmark on loopback: the same visitors and local service as
// relay_bench, through four paths side by side in one run:
//
//   (a) direct:   visitor -> local service
//   (b) engine:   visitor -> substitute tunnel server -> engine -> local service
//   (c) ssh -R:   visitor -> sshd (remote forward) -> ssh client -> local service
//   (d) stunnel:  visitor -> stunnel (client mode) -> stunnel (server mode) -> local service
//   (e) program:  visitor -> substitute tunnel server -> lunvar-desk --headless -> local service
//
// (b) is the engine alone (a Runner in a child process); (e) is the program a
// user runs, with a configuration that points at its own tunnel server.
//
// The tunnel server, the engine, sshd, ssh and both stunnels are processes of
// their own, so their CPU time (/proc/PID/stat, their descendants included)
// and resident memory (/proc/PID/status) are theirs alone; the visitors run
// in this process and the local service in another child, as the load.
//
// sshd runs as the current user with a private configuration, throwaway host
// and user keys and OpenSSH's default algorithms; stunnel runs with a
// throwaway certificate (P-256, as the tunnel server's), TLS 1.3 and the
// default cipher suites. Everything lives in a temporary folder that is
// removed at the end.
//
//   peer_bench [--size-mib 1024] [--streams 32] [--stream-mib 64] [--connections 1000]
//              [--open 128] [--server-threads N] [--engine-threads N] [--paths abcde]
//              [--tickets on|off] [--markdown] [--keep-temp] [--quick]
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.hpp"
#include "tunnel_server.hpp"
#include "workloads.hpp"

#ifndef LUNVAR_DESK_PROGRAM
#define LUNVAR_DESK_PROGRAM ""
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

using namespace lunvar::bench;

// ---- the tunnel server (child process) ---------------------------------------

int ServerMain(uint16_t servicePort, int threads, bool tickets) {
  // Runs in the child started by StartServer. The account has a single tunnel, number 0, leading
  // to the local service; TunnelPort below asks for that same number.
  lunvar::devserver::Options options;
  options.threads = threads;
  options.sessionTickets = tickets;
  options.recordDataFrames = false;
  options.keepHistory = false;  // a long-running server: memory stays flat
  options.accounts = {{kToken, {{0, servicePort, "127.0.0.1", "bench", "TCP", "", ""}}, {}}};
  auto started = lunvar::devserver::TunnelServer::Start(std::move(options));
  if (!started) {
    std::fprintf(stderr, "server: %s\n", started.error().text().c_str());
    return 1;
  }
  auto& server = *started.value();
  // ServerAddress in the parent splits this line into tag, address and port, so the format must
  // change in both places. The flush is needed because standard output is a pipe and the parent is
  // waiting for the line.
  std::printf("SERVER %s %u\n", server.address().c_str(), server.TunnelPort(kToken, 0));
  std::fflush(stdout);
  // Blocks for the whole run. The counts printed after it therefore cover the connections of all
  // phases.
  WaitForParent();
  // Whether the work connections resumed their sessions (stderr: the run's log).
  std::fprintf(stderr, "tunnel server %s: %llu of %llu connections resumed a TLS session\n",
               server.address().c_str(), static_cast<unsigned long long>(server.Resumed()),
               static_cast<unsigned long long>(server.Accepted()));
  server.Stop();
  return 0;
}

// ---- external programs ---------------------------------------------------------

std::string gTempDir;  // configuration, keys and logs of the peers

// Gives up; the peers get SIGTERM as this process ends, their logs stay.
[[noreturn]] void Fail(const std::string& what) {
  // std::exit does not unwind the stack, so BenchMain's locals are not destroyed: the temporary
  // folder is not removed and the logs named here can still be read.
  std::fprintf(stderr, "peer_bench: %s\n", what.c_str());
  if (!gTempDir.empty()) std::fprintf(stderr, "(logs in %s)\n", gTempDir.c_str());
  std::exit(1);
}

// A missing or unreadable file gives an empty string, and callers depend on it: ReadStat takes it
// as a process that has ended, and StartProgram as a log that says nothing yet. Reading to the end
// also suits /proc files, whose reported size is 0.
std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void WriteText(const fs::path& p, const std::string& text) {
  std::ofstream f(p);
  f << text;
  if (!f) Fail("cannot write " + p.string());
}

std::string Tail(const fs::path& log, size_t chars = 1500) {
  const auto text = ReadText(log);
  return text.size() > chars ? text.substr(text.size() - chars) : text;
}

// Starts `argv` with standard input from /dev/null and its output appended to
// `log`; it gets SIGTERM should this process die first.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  // Taken before the fork so the child can compare it. The death signal is tied to the thread that
  // forked, not to the whole process, so programs have to be spawned from a thread that lives as
  // long as the run, as the main thread does.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) Fail("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between the fork and the prctl call, no signal will come any more. The
    // child then has another parent already, notices it here and ends.
    if (::getppid() != parent) std::_Exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = ::open("/dev/null", O_RDONLY);
    // Append mode lets several commands share one log, as both ssh-keygen calls do, and keeps
    // standard output and error in order. It also means an old file has to be removed when only
    // fresh output is wanted; Version does that.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Descriptor 2 already points to the log, so this message appears where Tail shows it. The
    // caller learns of the failure by the exit code 127, not from Spawn, which returned a valid
    // pid.
    std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
    std::_Exit(127);
  }
  return pid;
}

// Runs a short command to its end; fails the benchmark if it does not succeed.
void Run(const std::vector<std::string>& argv, const fs::path& log) {
  // Waits for the command to end; success is a normal exit with code 0, and death by a signal
  // counts as failure. There is no time limit here, but the watchdog is armed while the peers
  // start.
  const pid_t pid = Spawn(argv, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(argv[0] + " failed:\n" + Tail(log));
  }
}

// A long-running peer program, ended with SIGTERM (then SIGKILL) by its id.
class Program {
 public:
  Program(std::string name, std::vector<std::string> argv, fs::path log)
      : name_(std::move(name)), log_(std::move(log)) {
    // A pid here proves only that the fork worked. Whether the program could be run shows later
    // through Alive, which is why the waits for a port or a log line keep calling it.
    pid_ = Spawn(argv, log_);
  }
  ~Program() { Stop(); }
  // The object owns its process. With a copy, two destructors would signal and reap the same pid.
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  const fs::path& log() const { return log_; }
  // Asks without blocking, and reaps the process if it has ended. The pid is then set to -1,
  // because the system may give the number to another process that Stop must not signal. pid()
  // returns -1 from that point on.
  bool Alive() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Can be called more than once: after the process is reaped, Alive is false and nothing happens.
  // SIGTERM gets 200 checks 10 ms apart, about 2 s, before SIGKILL; the wait after that blocks, as
  // SIGKILL cannot be ignored.
  void Stop() {
    if (!Alive()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string name_;
  fs::path log_;
  pid_t pid_ = -1;
};

// A port that was free a moment ago (sshd and stunnel cannot listen on port 0).
uint16_t FreePort() {
  // Binding to port 0 makes the system choose, and getsockname tells which port it was. A failed
  // socket call needs no test of its own, since bind then fails too and ends in Fail.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Fail("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits until something listens on `port`; fails if `program` ends first
// (with `more` after its log: another log or a hint).
void WaitListening(uint16_t port, Program& program, const std::function<std::string()>& more = {},
                   std::chrono::seconds timeout = 15s) {
  // Each round first checks that the program is alive, so a configuration error is reported with
  // its log at once instead of after the timeout. The successful probe is a real connection closed
  // without sending a byte, and the program under test sees it as such.
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!program.Alive()) {
      Fail(program.name() + " ended:\n" + Tail(program.log()) + (more ? more() : std::string()));
    }
    const int fd = Connect(port);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  Fail(program.name() + " does not listen on port " + std::to_string(port) + ":\n" +
       Tail(program.log()));
}

// One 'E' connection: a byte goes there and back within 10 s.
bool EchoWorks(uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  // Limits the receive to 10 s. A listening port does not prove the far end of a tunnel works;
  // without the limit a path that accepts but does not relay would block here.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char back = 0;
  // The first byte selects the echo mode of the local service and is not returned; the second is
  // the one expected back.
  const bool ok = SendAll(fd, "Ex", 2) && RecvAll(fd, &back, 1) && back == 'x';
  ::close(fd);
  return ok;
}

// Takes the first folder with an executable of that name, or returns an empty string that the
// caller reports as a missing program. The result is a full path, which sshd insists on because it
// executes itself again.
std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    const fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// ---- process figures from /proc ------------------------------------------------

struct ProcStat {
  pid_t ppid = 0;
  double cpu = 0;  // user + system seconds, with those of reaped children
};

std::optional<ProcStat> ReadStat(pid_t pid) {
  // The second field is the program name in brackets and may itself hold spaces and brackets, so
  // the last ')' is the anchor. In "812 (a (b) S 790 ..." the text two characters after it starts
  // with field 3, the state.
  const auto content = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  ProcStat st;
  long long ticks = 0;
  // Counting starts at 3 because the first two fields were cut off. Field 4 is the parent, fields
  // 14 to 17 are summed clock ticks: 250 ticks at 100 per second make 2.5 s.
  for (int i = 3; i <= 17 && rest >> field; ++i) {
    if (i == 4) st.ppid = static_cast<pid_t>(std::stol(field));
    if (i >= 14) ticks += std::stoll(field);  // utime, stime, cutime, cstime
  }
  st.cpu = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return st;
}

// `roots` and all their descendants alive now.
std::vector<pid_t> Tree(const std::vector<pid_t>& roots) {
  // One pass over /proc records the children of each parent, then a walk from the roots collects
  // the descendants. Processes that end during the pass are skipped. A process whose parent has
  // died hangs under another parent and is no longer found, so ending code must take the tree
  // first.
  std::multimap<pid_t, pid_t> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (auto st = ReadStat(pid)) children.emplace(st->ppid, pid);
  }
  std::vector<pid_t> out;
  std::vector<pid_t> todo(roots.begin(), roots.end());
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    // Skips the -1 of a program that has ended, and a pid met twice, as when one root descends
    // from another; otherwise its CPU and memory would be added twice.
    if (p <= 0 || std::find(out.begin(), out.end(), p) != out.end()) continue;
    out.push_back(p);
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) todo.push_back(it->second);
  }
  return out;
}

// A "Key:  N kB" field of a /proc file; 0 if absent or unreadable.
long KiBField(const std::string& file, const std::string& key) {
  // The colon is part of the comparison, so "Pss" does not match a line such as "Pss_Anon:".
  // Returning 0 for a missing field lets callers add up processes that may vanish between listing
  // and reading.
  std::ifstream f(file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}

// The processes of one part of a path (e.g. "sshd"): roots and descendants.
struct Part {
  std::string name;
  std::vector<pid_t> roots;

  // Cumulative since the processes started. A living child is counted by its own entry; once its
  // parent has waited for it, its time is in the parent's figures. A short-lived session process
  // thus stays in the sum, and no time is counted twice.
  double Cpu() const {
    double s = 0;
    for (pid_t p : Tree(roots)) {
      if (auto st = ReadStat(p)) s += st->cpu;
    }
    return s;
  }
  int Processes() const { return static_cast<int>(Tree(roots).size()); }
  // Pages shared between processes, such as libraries, are counted once for each process here. For
  // a path with several processes this sum is higher than the memory really in use; PssMiB gives
  // the other view.
  double RssMiB() const {
    long k = 0;
    for (pid_t p : Tree(roots)) k += KiBField("/proc/" + std::to_string(p) + "/status", "VmRSS");
    return k / 1024.0;
  }
  // PSS divides each shared page among the processes that map it, so the values can be added. A
  // process whose smaps_rollup cannot be read adds 0.
  double PssMiB() const {
    long k = 0;
    for (pid_t p : Tree(roots))
      k += KiBField("/proc/" + std::to_string(p) + "/smaps_rollup", "Pss");
    return k / 1024.0;
  }
};

// BenchMain fills in the first five fields by position, so a new field must not be put among them.
// The results are indexed in two ways: throughput and the outer level of cores by phase, cpu and
// the partial RSS values by part. The client side has to be the first part, as the growth table
// reads parts.front().
struct Path {
  std::string key;    // a, b, c, d
  std::string title;  // column heading
  std::string route;
  uint16_t port = 0;        // where visitors connect
  std::vector<Part> parts;  // (a): the local service; otherwise the tunnel's processes
  std::vector<uint16_t> morePorts;  // (e) with several servers: the other servers' tunnel ports
  // Results.
  std::vector<double> throughput;          // GB/s per phase
  std::vector<std::vector<double>> cores;  // per phase, per part: CPU seconds / wall second
  std::vector<double> cpu;                 // CPU seconds per part over the throughput phases
  double gib = 0;                          // GiB relayed in those phases
  std::vector<double> latency;
  double idleRss = 0, openRss = 0, openPss = 0;
  std::vector<double> partIdleRss, partOpenRss;
  int openProcesses = 0;
  struct StreamPoint {
    double up, down;  // GB/s of the streams that completed
    int failed;       // streams refused or broken, both directions
  };
  std::vector<StreamPoint> curve;  // per --curve-streams count
  struct OpenPoint {
    int opened;
    double firstPart, all;  // RSS MiB: the path's first part (the client side), all its parts
  };
  std::vector<OpenPoint> openCurve;  // per --curve-open count

  double CpuNow(size_t i) const { return parts[i].Cpu(); }
  double Rss() const {
    double s = 0;
    for (const auto& p : parts) s += p.RssMiB();
    return s;
  }
  double Pss() const {
    double s = 0;
    for (const auto& p : parts) s += p.PssMiB();
    return s;
  }
  int ProcessCount() const {
    int n = 0;
    for (const auto& p : parts) n += p.Processes();
    return n;
  }
};

// ---- a watchdog: blocking visitors must not hang the run forever --------------

std::atomic<int64_t> gDeadline{0};  // steady-clock nanoseconds; 0: none
// A plain string shared with the watchdog thread, so its use depends on the order of writes in Arm
// and not on a lock.
std::string gPhase;                 // written before the deadline is set

void Arm(const std::string& phase, std::chrono::seconds limit) {
  // Clearing the deadline before the name changes, and setting it afterwards, keeps a new deadline
  // from being seen with the old name. Each call replaces the previous limit, so a phase needs no
  // disarming at its end; just the last one is cleared by hand.
  gDeadline = 0;
  gPhase = phase;
  gDeadline = (Clock::now() + limit).time_since_epoch().count();
}

void Watch() {
  for (;;) {
    std::this_thread::sleep_for(500ms);
    // Loaded once, so the test for 0 and the comparison use the same value even if Arm runs in
    // between. With a check every 500 ms, a phase may overrun its limit by about that much.
    const int64_t d = gDeadline;
    if (d != 0 && Clock::now().time_since_epoch().count() > d) {
      std::fprintf(stderr, "peer_bench: %s did not finish in time; giving up (logs in %s)\n",
                   gPhase.c_str(), gTempDir.c_str());
      std::fflush(stderr);
      // Children get SIGTERM (PR_SET_PDEATHSIG) or see their standard input close.
      std::_Exit(1);
    }
  }
}

// ---- the run ---------------------------------------------------------------

struct Args {
  // The sizes are per direction. With the defaults a path relays 1 GiB up and 1 GiB down on one
  // stream, then 32 x 64 MiB = 2 GiB each way, 6 GiB in all.
  uint64_t sizeMiB = 1024;  // one stream, each direction
  int streams = 32;
  uint64_t streamMiB = 64;  // per stream of the concurrent phases
  int connections = 1000;
  int open = 128;
  int serverThreads = lunvar::DefaultNetworkThreads();
  int engineThreads = lunvar::DefaultNetworkThreads();
  std::string paths = "abcde";
  bool tickets = true;  // the tunnel servers issue TLS session tickets
  std::vector<int> curveStreams;  // throughput at these stream counts, after the table
  uint64_t curveMiB = 512;        // bytes of each curve point, split over its streams
  std::vector<int> curveOpen;     // resident memory at these open connection counts
  int programServers = 1;         // (e): tunnel servers, one configured server each
  bool markdown = false;
  bool keepTemp = false;
};

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// Takes the first "model name" line and skips the colon and the space after it. Processors whose
// cpuinfo has no such line are shown as unknown.
std::string CpuModel() {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("model name", 0) == 0) {
      const auto colon = line.find(':');
      return colon == std::string::npos ? line : line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

std::string LoadAverage() {
  std::istringstream s(ReadText("/proc/loadavg"));
  std::string one, five, fifteen;
  s >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// The pointers and version texts stay empty for paths that were not chosen; the report and the
// ending code test for that. Ports are set before the program that listens on them is started.
struct Peers {
  fs::path dir;
  std::unique_ptr<Program> sshd, ssh, stunnelServer, stunnelClient;
  uint16_t forwardPort = 0, stunnelPort = 0;
  std::string sshVersion, stunnelVersion;
};

// sshd on a free loopback port with a private configuration, and `ssh -N -R`
// forwarding a second free port of sshd's to the local service.
void StartSsh(Peers& peers, uint16_t servicePort) {
  const fs::path& d = peers.dir;
  const std::string sshd = FindProgram("sshd", {"/usr/sbin", "/usr/local/sbin", "/sbin"});
  const std::string ssh = FindProgram("ssh", {"/usr/bin", "/usr/local/bin", "/bin"});
  if (sshd.empty() || ssh.empty()) {
    Fail("sshd or ssh is missing: run bench/peers/install-peers.sh");
  }
  // sshd as root wants its privilege separation directory, which the
  // package's service would otherwise create at boot.
  if (::geteuid() == 0 && !fs::exists("/run/sshd")) {
    std::fprintf(stderr, "creating /run/sshd (sshd's privilege separation directory)\n");
    fs::create_directories("/run/sshd");
    ::chmod("/run/sshd", 0755);
  }
  // getpwuid returns a pointer to storage that a later call may overwrite, so the name is copied
  // right away.
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) Fail("the current user has no name");
  const std::string user = pw->pw_name;

  const fs::path log = d / "ssh-keygen.log";
  Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "peer-bench-host", "-f",
       (d / "host_key").string()},
      log);
  Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "peer-bench-user", "-f",
       (d / "user_key").string()},
      log);
  fs::copy_file(d / "user_key.pub", d / "authorized_keys");
  const uint16_t port = FreePort();
  // For a port other than 22, ssh looks the host up in the form [address]:port. With the fresh
  // host key entered here, strict checking succeeds without a question and without touching the
  // user's own known_hosts.
  WriteText(d / "known_hosts",
            "[127.0.0.1]:" + std::to_string(port) + " " + ReadText(d / "host_key.pub"));
  // StrictModes is off because the authorized_keys file lies below /tmp, whose world-writable mode
  // sshd would otherwise reject. The server listens on loopback, and just the current user with
  // the key made above can log in.
  WriteText(d / "sshd_config", "Port " + std::to_string(port) +
                                   "\n"
                                   "ListenAddress 127.0.0.1\n"
                                   "HostKey " +
                                   (d / "host_key").string() +
                                   "\n"
                                   "PidFile " +
                                   (d / "sshd.pid").string() +
                                   "\n"
                                   "AuthorizedKeysFile " +
                                   (d / "authorized_keys").string() +
                                   "\n"
                                   "AllowUsers " +
                                   user +
                                   "\n"
                                   "PermitRootLogin prohibit-password\n"
                                   "PubkeyAuthentication yes\n"
                                   "PasswordAuthentication no\n"
                                   "KbdInteractiveAuthentication no\n"
                                   "UsePAM no\n"
                                   "StrictModes no\n"
                                   "UseDNS no\n"
                                   "AllowTcpForwarding yes\n"
                                   "GatewayPorts no\n"
                                   "X11Forwarding no\n"
                                   "PermitTTY no\n"
                                   "PrintMotd no\n"
                                   "MaxStartups 100\n"
                                   "LogLevel INFO\n");
  // With -D sshd stays in the foreground, so the pid held by Program is the daemon's own, both for
  // signals and for the CPU figures. With -e its messages go to standard error and so into the
  // log.
  peers.sshd = std::make_unique<Program>(
      "sshd", std::vector<std::string>{sshd, "-D", "-e", "-f", (d / "sshd_config").string()},
      d / "sshd.log");
  // ssh does not retry a refused connection, so sshd has to be listening before it starts.
  WaitListening(port, *peers.sshd);

  peers.forwardPort = FreePort();
  // The options shut out the user's configuration, agent and shared connections, so this process
  // carries the forwarding itself and its figures belong to the benchmark. BatchMode prevents a
  // prompt from blocking, and ExitOnForwardFailure makes ssh end if sshd cannot open the port,
  // which WaitListening then reports.
  peers.ssh = std::make_unique<Program>(
      "ssh",
      std::vector<std::string>{ssh,
                               "-F",
                               "/dev/null",
                               "-N",
                               "-T",
                               "-p",
                               std::to_string(port),
                               "-i",
                               (d / "user_key").string(),
                               "-o",
                               "BatchMode=yes",
                               "-o",
                               "IdentitiesOnly=yes",
                               "-o",
                               "IdentityAgent=none",
                               "-o",
                               "ForwardAgent=no",
                               "-o",
                               "ControlMaster=no",
                               "-o",
                               "ControlPath=none",
                               "-o",
                               "UserKnownHostsFile=" + (d / "known_hosts").string(),
                               "-o",
                               "GlobalKnownHostsFile=/dev/null",
                               "-o",
                               "StrictHostKeyChecking=yes",
                               "-o",
                               "UpdateHostKeys=no",
                               "-o",
                               "CheckHostIP=no",
                               "-o",
                               "ExitOnForwardFailure=yes",
                               "-o",
                               "LogLevel=ERROR",
                               "-R",
                               "127.0.0.1:" + std::to_string(peers.forwardPort) +
                                   ":127.0.0.1:" + std::to_string(servicePort),
                               user + "@127.0.0.1"},
      d / "ssh.log");
  // The port is opened by sshd, but ssh is the process to watch, as it ends when the login or the
  // forwarding is refused. The reason is often found in the other log, hence the extra text.
  WaitListening(peers.forwardPort, *peers.ssh, [&] {
    return "sshd's log:\n" + Tail(peers.sshd->log()) +
           "(with UsePAM no, sshd refuses an account it considers locked even for keys: run "
           "as a user with a usable password entry)\n";
  });
  if (!peers.sshd->Alive()) Fail("sshd ended:\n" + Tail(peers.sshd->log()));
}

// A client-mode stunnel (plain in, TLS out) and a server-mode stunnel (TLS in,
// plain out to the local service).
void StartStunnel(Peers& peers, uint16_t servicePort) {
  const fs::path& d = peers.dir;
  const std::string stunnel = FindProgram("stunnel4", {"/usr/bin", "/usr/local/bin", "/bin"});
  if (stunnel.empty()) Fail("stunnel4 is missing: run bench/peers/install-peers.sh");
  // One self-signed certificate serves both sides: the server mode presents it and the client mode
  // uses it as the file to verify against. The key is written unencrypted, so stunnel starts
  // without asking for a passphrase.
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-days", "2", "-subj", "/CN=peer-bench", "-keyout",
       (d / "stunnel-key.pem").string(), "-out", (d / "stunnel-cert.pem").string()},
      d / "openssl.log");
  const uint16_t serverPort = FreePort();
  peers.stunnelPort = FreePort();
  // Running in the foreground keeps the pid known to Program the one that does the work; as a
  // background service stunnel would leave that process and escape both the figures and Stop.
  WriteText(d / "stunnel-server.conf",
            "foreground = yes\n"
            "pid =\n"
            "debug = warning\n"
            "[server]\n"
            "accept = 127.0.0.1:" +
                std::to_string(serverPort) +
                "\n"
                "connect = 127.0.0.1:" +
                std::to_string(servicePort) +
                "\n"
                "cert = " +
                (d / "stunnel-cert.pem").string() +
                "\n"
                "key = " +
                (d / "stunnel-key.pem").string() +
                "\n"
                "sslVersion = TLSv1.3\n");
  WriteText(d / "stunnel-client.conf",
            "foreground = yes\n"
            "pid =\n"
            "debug = warning\n"
            "[client]\n"
            "client = yes\n"
            "accept = 127.0.0.1:" +
                std::to_string(peers.stunnelPort) +
                "\n"
                "connect = 127.0.0.1:" +
                std::to_string(serverPort) +
                "\n"
                // The server's certificate is pinned, as the engine pins its server's key.
                "verifyPeer = yes\n"
                "CAfile = " +
                (d / "stunnel-cert.pem").string() +
                "\n"
                "sslVersion = TLSv1.3\n");
  // The server mode comes first and must be listening before the client mode starts, since a
  // connection to the client's port, the probe included, leads on to it.
  peers.stunnelServer = std::make_unique<Program>(
      "stunnel (server mode)",
      std::vector<std::string>{stunnel, (d / "stunnel-server.conf").string()},
      d / "stunnel-server.log");
  WaitListening(serverPort, *peers.stunnelServer);
  peers.stunnelClient = std::make_unique<Program>(
      "stunnel (client mode)",
      std::vector<std::string>{stunnel, (d / "stunnel-client.conf").string()},
      d / "stunnel-client.log");
  WaitListening(peers.stunnelPort, *peers.stunnelClient);
}

std::string Version(const std::vector<std::string>& argv, const fs::path& dir) {
  const fs::path log = dir / "version.txt";
  // Spawn appends to its log, so the text of an earlier call has to go first; otherwise the
  // stunnel call would find the OpenSSH line and return that.
  fs::remove(log);
  // Started through Spawn because ssh prints its version on standard error and the log collects
  // both streams. The exit status is not used: if no line matches, the first line of the output is
  // returned.
  const pid_t pid = Spawn(argv, log);
  ::waitpid(pid, nullptr, 0);
  const auto text = ReadText(log);
  // stunnel prints a note about inetd mode first.
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("OpenSSH") != std::string::npos || line.rfind("stunnel ", 0) == 0) return line;
  }
  return FirstLine(text);
}

// A substitute tunnel server (a child process) with one account whose
// tunnel leads to the local service.
std::unique_ptr<Child> StartServer(uint16_t servicePort, const Args& args) {
  // The number and order of these arguments must match the "--server" branch in main, which
  // accepts exactly four and compares the last with "on".
  return std::make_unique<Child>(std::vector<std::string>{"--server", std::to_string(servicePort),
                                                          std::to_string(args.serverThreads),
                                                          args.tickets ? "on" : "off"});
}

// The control address and the tunnel's public port that the server printed.
std::pair<std::string, unsigned> ServerAddress(Child& server) {
  // A server that ended early gives a line without the tag, which is caught below together with
  // port 0. This is to be called once per server, since it consumes the one line it prints.
  std::istringstream line(server.ReadLine());
  std::string tag, address;
  unsigned tunnelPort = 0;
  line >> tag >> address >> tunnelPort;
  if (tag != "SERVER" || tunnelPort == 0) Fail("the tunnel server did not start");
  return {address, tunnelPort};
}

// lunvar-desk --headless as a user runs it, with a configuration of its own
// (the servers at `addresses`, all connected at start) and a private home; the management
// service points nowhere (127.0.0.1:9), so update checks and discovery fail
// at once. Online once it logs the authentication.
std::unique_ptr<Program> StartProgram(const Peers& peers, const std::vector<std::string>& addresses) {
  if (std::string(LUNVAR_DESK_PROGRAM).empty()) Fail("path (e): built without lunvar-desk");
  const fs::path home = peers.dir / "program-home";
  fs::create_directories(home);
  const fs::path config = peers.dir / "program-config.json";
  // Builds two JSON lists in step, so each ID under autoConnect also exists under servers; two
  // addresses give "bench0", "bench1" in both. Nothing is escaped, which holds for plain host and
  // port addresses but not for text with quotes.
  std::string ids, servers;
  for (size_t i = 0; i < addresses.size(); ++i) {
    const std::string id = "\"bench" + std::to_string(i) + "\"";
    ids += (i ? ", " : "") + id;
    servers += std::string(i ? ", " : "") + R"({"id": )" + id + R"(, "name": )" + id +
               R"(, "address": ")" + addresses[i] + "\"}";
  }
  WriteText(config, std::string(R"({"token": ")") + kToken + R"(", "autoConnect": [)" + ids +
                        R"(], "servers": [)" + servers + "]}\n");
  // env replaces itself with the program it starts, so the pid stays the same and the CPU, memory
  // and signals of this Program are those of lunvar-desk.
  auto program = std::make_unique<Program>(
      "lunvar-desk",
      std::vector<std::string>{"env", "HOME=" + home.string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "LUNVAR_API_HOST=127.0.0.1:9", "http_proxy=", "https_proxy=",
                               "all_proxy=", LUNVAR_DESK_PROGRAM, "--headless", "--config",
                               config.string()},
      peers.dir / "program.log");
  const auto deadline = Clock::now() + 20s;
  const auto online = [&] {
    const std::string log = ReadText(program->log());
    size_t n = 0;
    // Counts the success messages in the log, read anew each time. One per configured server is
    // required, so with several servers the measurement does not begin after the first login.
    for (auto at = log.find("TLS 认证成功"); at != std::string::npos; at = log.find("TLS 认证成功", at + 1)) ++n;
    return n >= addresses.size();
  };
  while (!online()) {
    if (!program->Alive()) Fail("lunvar-desk ended:\n" + Tail(program->log()));
    if (Clock::now() > deadline) Fail("lunvar-desk did not come online:\n" + Tail(program->log()));
    std::this_thread::sleep_for(20ms);
  }
  return program;
}

// The rest of a growth table's head: one column per path.
void PrintPathColumns(const std::vector<Path>& paths) {
  // The caller has already printed the heading of the first column without a line end. This adds
  // the other headings and the separator row, which needs one cell for the first column and one
  // per path.
  for (const auto& p : paths) std::printf(" %s |", p.title.c_str());
  std::printf("\n|---:|");
  for (size_t i = 0; i < paths.size(); ++i) std::printf("---:|");
  std::printf("\n");
}

// The growth tables: GB/s up / down by stream count, RSS (MiB) by open
// connections, with the count actually opened where a path refused some.
void PrintCurves(const Args& args, const std::vector<Path>& paths) {
  if (!args.curveStreams.empty()) {
    std::printf("\nThroughput by concurrent streams (%llu MiB each way per point, split over the "
                "streams), GB/s up / down of the streams that completed:\n| streams |",
                static_cast<unsigned long long>(args.curveMiB));
    PrintPathColumns(paths);
    // Row k uses entry k of each path's curve. That works because the growth phase appends one
    // point per path and count, in the order of the list, even when streams failed.
    for (size_t k = 0; k < args.curveStreams.size(); ++k) {
      std::printf("| %d |", args.curveStreams[k]);
      for (const auto& p : paths) {
        const auto& point = p.curve[k];
        std::printf(" %.3f / %.3f", point.up, point.down);
        // The failures of both directions are added together, so the base is twice the stream
        // count: for 16 streams, out of 32.
        if (point.failed > 0) std::printf(", %d of %d refused", point.failed, 2 * args.curveStreams[k]);
        std::printf(" |");
      }
      std::printf("\n");
    }
  }
  if (!args.curveOpen.empty()) {
    // The text about several servers is a temporary string; it lives until the end of this full
    // expression, so its pointer is still valid while printf runs.
    std::printf("\nResident memory by open connections on fresh paths, MiB: VmRSS of the client "
                "side (engine, ssh, stunnel client, lunvar-desk; (a): the local service), and in "
                "brackets the sum over the path's processes%s:\n| open |",
                args.programServers > 1
                    ? (", (e) over " + std::to_string(args.programServers) + " servers").c_str()
                    : "");
    PrintPathColumns(paths);
    for (size_t k = 0; k < args.curveOpen.size(); ++k) {
      std::printf("| %d |", args.curveOpen[k]);
      for (const auto& p : paths) {
        const auto& point = p.openCurve[k];
        std::printf(" %.1f (%.1f)", point.firstPart, point.all);
        if (point.opened != args.curveOpen[k]) std::printf(", %d open, the rest refused", point.opened);
        std::printf(" |");
      }
      std::printf("\n");
    }
  }
}

int BenchMain(const Args& args) {
  const double gibSingle = static_cast<double>(args.sizeMiB) / 1024.0;
  // The conversion comes before the multiplication, so the division keeps fractions: 32 x 4 MiB is
  // 0.125 GiB, not 0.
  const double gibMany = static_cast<double>(args.streamMiB) * args.streams / 1024.0;
  const auto want = [&](char key) { return args.paths.find(key) != std::string::npos; };

  char tmpl[] = "/tmp/peer_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp failed");
  Peers peers;
  peers.dir = tmpl;
  // Set before the watchdog thread starts, since that thread reads it without a lock.
  gTempDir = tmpl;
  std::thread(Watch).detach();
  const std::string loadBefore = LoadAverage();

  // The load: the local service (a child process) and the visitors (this one).
  Child service({"--service"});
  const auto portLine = service.ReadLine();
  if (portLine.rfind("PORT ", 0) != 0) Fail("the local service did not start");
  const uint16_t servicePort = static_cast<uint16_t>(std::stoi(portLine.substr(5)));

  std::vector<Path> paths;
  // Path (a) is added whatever --paths says, and has to be the first entry: the ratio columns take
  // paths.front() as their base.
  paths.push_back({"a",
                   "(a) direct",
                   "visitor -> local service",
                   servicePort,
                   {{"local service", {service.pid()}}}});

  Arm("starting the peers", 120s);
  std::unique_ptr<Child> server, engine;
  if (want('b')) {
    std::fprintf(stderr, "starting the tunnel server and the engine...\n");
    server = StartServer(servicePort, args);
    const auto [address, tunnelPort] = ServerAddress(*server);
    engine = std::make_unique<Child>(
        std::vector<std::string>{"--engine", address, std::to_string(args.engineThreads)});
    if (engine->ReadLine() != "ONLINE") Fail("the engine did not come online");
    // The client side is listed first here and in the paths below, as the growth table prints the
    // first part on its own. From the vectors of pids, Part finds the descendants anew at each
    // reading.
    paths.push_back({"b",
                     "(b) engine",
                     "visitor -> tunnel server -> engine -> local service",
                     static_cast<uint16_t>(tunnelPort),
                     {{"engine", {engine->pid()}}, {"tunnel server", {server->pid()}}}});
  }
  if (want('c')) {
    std::fprintf(stderr, "starting sshd and ssh -R...\n");
    StartSsh(peers, servicePort);
    peers.sshVersion = Version({"ssh", "-V"}, peers.dir);
    paths.push_back({"c",
                     "(c) ssh -R",
                     "visitor -> sshd -> ssh -> local service",
                     peers.forwardPort,
                     {{"ssh", {peers.ssh->pid()}}, {"sshd", {peers.sshd->pid()}}}});
  }
  if (want('d')) {
    std::fprintf(stderr, "starting the stunnel pair...\n");
    StartStunnel(peers, servicePort);
    peers.stunnelVersion = Version({"stunnel4", "-version"}, peers.dir);
    paths.push_back({"d",
                     "(d) stunnel",
                     "visitor -> stunnel client -> stunnel server -> local service",
                     peers.stunnelPort,
                     {{"stunnel client", {peers.stunnelClient->pid()}},
                      {"stunnel server", {peers.stunnelServer->pid()}}}});
  }
  // Declared before the program so that it is destroyed after it: on return lunvar-desk is stopped
  // while its tunnel servers still run.
  std::vector<std::unique_ptr<Child>> programServers;
  std::unique_ptr<Program> program;
  if (want('e')) {
    std::fprintf(stderr, "starting %d tunnel server(s) and lunvar-desk --headless...\n",
                 args.programServers);
    std::vector<std::string> addresses;
    std::vector<uint16_t> tunnelPorts;
    std::vector<pid_t> serverPids;
    for (int i = 0; i < args.programServers; ++i) {
      programServers.push_back(StartServer(servicePort, args));
      const auto [address, tunnelPort] = ServerAddress(*programServers.back());
      addresses.push_back(address);
      tunnelPorts.push_back(static_cast<uint16_t>(tunnelPort));
      serverPids.push_back(programServers.back()->pid());
    }
    program = StartProgram(peers, addresses);
    paths.push_back({"e",
                     "(e) program",
                     "visitor -> tunnel server -> lunvar-desk --headless -> local service",
                     tunnelPorts.front(),
                     {{"lunvar-desk", {program->pid()}},
                      {serverPids.size() > 1 ? "tunnel servers" : "tunnel server", serverPids}}});
    // Just the growth of memory by open connections uses these ports. The throughput and latency
    // phases go through the first server alone, however many are configured.
    paths.back().morePorts.assign(tunnelPorts.begin() + 1, tunnelPorts.end());
  }
  for (auto& p : paths) {
    // Sends a byte through the whole path before anything is measured. A listening port is not
    // enough, since the front of a tunnel accepts connections even if its far end is not working.
    if (!EchoWorks(p.port)) Fail(p.title + ": a byte does not come back");
  }

  // Memory first, while every path is fresh.
  for (auto& p : paths) {
    std::fprintf(stderr, "%s: %d open connections...\n", p.title.c_str(), args.open);
    Arm(p.title + ": open connections", 120s);
    // Read immediately before this path's connections are opened, so the growth is not mixed with
    // what earlier paths did to the shared local service.
    for (const auto& part : p.parts) p.partIdleRss.push_back(part.RssMiB());
    auto fds = OpenRelays(p.port, args.open);
    // The fixed count must be reached in full, because the growth per connection is later divided
    // by args.open. The growth curve below treats a refusal as a result instead and records how
    // many were opened.
    if (static_cast<int>(fds.size()) != args.open) Fail(p.title + ": connections failed");
    std::this_thread::sleep_for(200ms);
    for (const auto& part : p.parts) p.partOpenRss.push_back(part.RssMiB());
    p.idleRss = p.openRss = 0;
    for (double v : p.partIdleRss) p.idleRss += v;
    for (double v : p.partOpenRss) p.openRss += v;
    p.openPss = p.Pss();
    p.openProcesses = p.ProcessCount();
    for (int fd : fds) ::close(fd);
    // Gives the processes time to close their side, so that the first point of the curve does not
    // still include these connections.
    std::this_thread::sleep_for(300ms);
    // The growth of memory, on the same fresh path.
    for (int n : args.curveOpen) {
      std::fprintf(stderr, "%s: %d open connections...\n", p.title.c_str(), n);
      Arm(p.title + ": " + std::to_string(n) + " open connections", std::chrono::seconds(120 + n / 5));
      std::vector<uint16_t> ports{p.port};
      ports.insert(ports.end(), p.morePorts.begin(), p.morePorts.end());
      std::vector<int> open;
      for (size_t i = 0; i < ports.size(); ++i) {
        const int count = static_cast<int>(ports.size());
        // The remainder goes to the first servers, one each: 10 connections over 3 ports become 4,
        // 3 and 3. With one port the share is all of n.
        const int share = n / count + (static_cast<int>(i) < n % count ? 1 : 0);
        auto opened = OpenRelays(ports[i], share);
        open.insert(open.end(), opened.begin(), opened.end());
      }
      std::this_thread::sleep_for(300ms);
      p.openCurve.push_back({static_cast<int>(open.size()), p.parts.front().RssMiB(), p.Rss()});
      for (int fd : open) ::close(fd);
      // The pause grows by 1 ms per connection, to 1.3 s for 1000, as more connections take longer
      // to wind down before the next point is measured.
      std::this_thread::sleep_for(std::chrono::milliseconds(300 + n));
    }
  }

  // Throughput: each phase through every path in turn.
  struct Phase {
    std::string label;
    char mode;
    int streams;
    uint64_t each;
    double gib;
  };
  const std::string many =
      std::to_string(args.streams) + " x " + std::to_string(args.streamMiB) + " MiB streams";
  const std::vector<Phase> phases = {
      {"1 stream upload (visitor to service)", 'U', 1, args.sizeMiB << 20, gibSingle},
      {"1 stream download (service to visitor)", 'D', 1, args.sizeMiB << 20, gibSingle},
      {many + ", upload", 'U', args.streams, args.streamMiB << 20, gibMany},
      {many + ", download", 'D', args.streams, args.streamMiB << 20, gibMany},
  };
  // A short warm-up of every path in both directions, not measured.
  for (auto& p : paths) {
    // Also a check that each path carries a stream in both directions. Its 16 MiB each way do not
    // enter the figures, as CPU is taken as a difference around each phase.
    Arm(p.title + ": warm-up", 120s);
    if (!Stream(p.port, 'U', 16 << 20) || !Stream(p.port, 'D', 16 << 20)) {
      Fail(p.title + ": the warm-up streams failed");
    }
  }
  for (auto& p : paths) p.cpu.assign(p.parts.size(), 0);
  // All paths run one phase before the next phase begins. The values compared in one row are thus
  // measured close together, and a change in the machine's load is less likely to favour one path.
  for (const auto& phase : phases) {
    for (auto& p : paths) {
      // The limit below counts a GiB as 1074 MB: for a phase of 1 GiB it is 60 + 214 = 274 s.
      std::fprintf(stderr, "%s: %s...\n", p.title.c_str(), phase.label.c_str());
      // At least 5 MB/s, or give up.
      Arm(p.title + ": " + phase.label,
          std::chrono::seconds(60 + static_cast<long>(phase.gib * 1074 / 5)));
      std::vector<double> cpu0;
      // Reading the CPU time walks all of /proc, so it is done before the clock starts, and at the
      // end after the wall time has been taken. The cost of reading is then not part of the
      // throughput or of the core figures.
      for (size_t i = 0; i < p.parts.size(); ++i) cpu0.push_back(p.CpuNow(i));
      const auto t0 = Clock::now();
      const double bps = Throughput(p.port, phase.mode, phase.streams, phase.each);
      const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
      std::vector<double> cores;
      for (size_t i = 0; i < p.parts.size(); ++i) {
        const double used = p.CpuNow(i) - cpu0[i];
        p.cpu[i] += used;
        // CPU seconds per wall second: 3 s of CPU in a phase of 2 s means 1.5 cores were busy. A
        // part with several threads or processes can exceed 1.
        cores.push_back(used / wall);
      }
      p.cores.push_back(cores);
      p.gib += phase.gib;
      p.throughput.push_back(bps / 1e9);
    }
  }

  // Set-up latency.
  for (auto& p : paths) {
    std::fprintf(stderr, "%s: %d connections...\n", p.title.c_str(), args.connections);
    Arm(p.title + ": connection set-up", std::chrono::seconds(60 + args.connections / 10));
    p.latency = SetupLatencies(p.port, args.connections);
    // Percentiles over just the connections that worked would hide the worst cases, so a missing
    // sample ends the run.
    if (static_cast<int>(p.latency.size()) != args.connections) {
      Fail(p.title + ": some echo connections failed");
    }
  }
  // Growth: throughput by concurrent streams, memory by open connections.
  for (int n : args.curveStreams) {
    // The points share one total, so more streams means less for each: 512 MiB over 16 streams is
    // 32 MiB. The minimum of 1 MiB applies from 513 streams on, where the total grows beyond
    // --curve-mib.
    const uint64_t each = std::max<uint64_t>(1, args.curveMiB / static_cast<uint64_t>(n)) << 20;
    for (auto& p : paths) {
      std::fprintf(stderr, "%s: %d streams each way...\n", p.title.c_str(), n);
      Arm(p.title + ": curve of " + std::to_string(n) + " streams",
          std::chrono::seconds(120 + static_cast<long>(args.curveMiB / 5)));
      // Refused streams are counted here and shown beside the rate. A path with a connection limit
      // can therefore still be plotted past that limit.
      int upFailed = 0, downFailed = 0;
      const double up = Throughput(p.port, 'U', n, each, &upFailed) / 1e9;
      const double down = Throughput(p.port, 'D', n, each, &downFailed) / 1e9;
      p.curve.push_back({up, down, upFailed + downFailed});
    }
  }
  // The watchdog is switched off: the rest is printing and stopping the processes, and
  // Program::Stop has its own limit.
  gDeadline = 0;
  const std::string loadAfter = LoadAverage();

  // ---- the table ----
  struct Row {
    std::string label;
    std::string unit;
    std::function<double(const Path&)> value;
    int digits;
  };
  // Each row holds a function rather than a number, so the text table, the ratios and the Markdown
  // table compute from the same definition. A new row appears in all of them.
  std::vector<Row> rows;
  for (size_t i = 0; i < phases.size(); ++i) {
    // The index is captured by value, because the function is called long after this loop has
    // ended.
    rows.push_back({phases[i].label, "GB/s", [i](const Path& p) { return p.throughput[i]; }, 3});
  }
  rows.push_back({"set-up + 1-byte echo + close, p50", "ms",
                  [](const Path& p) { return Percentile(p.latency, 0.5); }, 3});
  rows.push_back({"set-up + 1-byte echo + close, p99", "ms",
                  [](const Path& p) { return Percentile(p.latency, 0.99); }, 3});
  rows.push_back({"CPU per GiB relayed *", "s",
                  [](const Path& p) {
                    double s = 0;
                    for (double c : p.cpu) s += c;
                    return p.gib > 0 ? s / p.gib : 0;
                  },
                  3});
  rows.push_back({"RSS with " + std::to_string(args.open) + " open connections *", "MiB",
                  [](const Path& p) { return p.openRss; }, 1});

  std::printf(
      "\nPeer benchmark on loopback: %llu MiB per direction on one stream, %d x %llu MiB "
      "streams, %d connections, %d open; tunnel server threads %d, engine threads %d\n",
      static_cast<unsigned long long>(args.sizeMiB), args.streams,
      static_cast<unsigned long long>(args.streamMiB), args.connections, args.open,
      args.serverThreads, args.engineThreads);
  std::printf("%u cores (%s); load average before %s, after %s\n",
              std::thread::hardware_concurrency(), CpuModel().c_str(), loadBefore.c_str(),
              loadAfter.c_str());
  for (const auto& p : paths) std::printf("%-12s %s\n", p.title.c_str(), p.route.c_str());
  if (!peers.sshVersion.empty()) {
    std::printf("%-12s %s, default algorithms\n", "", peers.sshVersion.c_str());
  }
  if (!peers.stunnelVersion.empty()) {
    std::printf("%-12s %s, TLS 1.3, default cipher suites\n", "", peers.stunnelVersion.c_str());
  }
  std::printf("\n");

  // A reference into the vector, compared by address below to leave out the ratio of (a) to
  // itself. No path may be added from here on, as that could move the elements.
  const auto& a = paths.front();
  // The path's value over that of (a): 1.0 GB/s against 4.0 gives 0.25. For throughput a larger
  // ratio is better, for time, CPU and memory a smaller one. A base of 0 prints a dash instead of
  // dividing.
  auto ratio = [&](const Row& r, const Path& p) {
    const double base = r.value(a);
    return base > 0 ? Fixed(r.value(p) / base, 2) : std::string("-");
  };
  std::printf("%-44s", "");
  for (const auto& p : paths) {
    std::printf(" %12s", p.title.c_str());
    if (&p != &a) std::printf(" %6s", (p.key + "/a").c_str());
  }
  std::printf("  unit\n");
  for (const auto& r : rows) {
    std::printf("%-44s", r.label.c_str());
    for (const auto& p : paths) {
      std::printf(" %12s", Fixed(r.value(p), r.digits).c_str());
      if (&p != &a) std::printf(" %6s", ratio(r, p).c_str());
    }
    std::printf("  %s\n", r.unit.c_str());
  }
  std::printf(
      "* (a): the local service itself (one end of the bytes, no tunnel); (b)-(e): the sum of the "
      "tunnel's own processes\n  (below), without the visitors and the local service. CPU over "
      "the four throughput phases (%.2f GiB per path).\n",
      a.gib);

  std::printf("\nWhere the CPU goes (seconds per GiB relayed; cores busy per throughput phase):\n");
  for (const auto& p : paths) {
    for (size_t i = 0; i < p.parts.size(); ++i) {
      std::printf("  %-12s %-15s %7.3f s/GiB   cores:", p.title.c_str(), p.parts[i].name.c_str(),
                  p.gib > 0 ? p.cpu[i] / p.gib : 0);
      // The outer index is the phase and the inner one the part, so this prints one part's cores
      // across the phases.
      for (const auto& c : p.cores) std::printf(" %5.2f", c[i]);
      std::printf("\n");
    }
  }
  std::printf("  (phases in the table's order: 1 up, 1 down, %d up, %d down)\n", args.streams,
              args.streams);

  std::printf("\nMemory: RSS idle and with %d open (MiB), growth per open connection (KiB):\n",
              args.open);
  for (const auto& p : paths) {
    for (size_t i = 0; i < p.parts.size(); ++i) {
      // The last column turns MiB into KiB and divides by the connections: a growth of 16 MiB with
      // 128 open is 128 KiB each. It can be negative if a process gave memory back in between.
      std::printf("  %-12s %-15s %7.1f %7.1f %7.1f\n", p.title.c_str(), p.parts[i].name.c_str(),
                  p.partIdleRss[i], p.partOpenRss[i],
                  (p.partOpenRss[i] - p.partIdleRss[i]) * 1024 / std::max(1, args.open));
    }
    std::printf("  %-12s %-15s %7.1f %7.1f %7.1f   (PSS with %d open: %.1f MiB; processes: %d)\n",
                p.title.c_str(), "together", p.idleRss, p.openRss,
                (p.openRss - p.idleRss) * 1024 / std::max(1, args.open), args.open, p.openPss,
                p.openProcesses);
  }

  PrintCurves(args, paths);

  if (args.markdown) {
    std::printf("\n| |");
    for (const auto& p : paths) {
      std::printf(" %s |", p.title.c_str());
      if (&p != &a) std::printf(" %s/a |", p.key.c_str());
    }
    std::printf(" unit |\n|---|");
    // The separator row needs as many cells as the heading: one for (a), and two for each other
    // path because of its ratio column.
    for (const auto& p : paths) std::printf(&p != &a ? "---:|---:|" : "---:|");
    std::printf("---|\n");
    for (const auto& r : rows) {
      std::printf("| %s |", r.label.c_str());
      for (const auto& p : paths) {
        std::printf(" %s |", Fixed(r.value(p), r.digits).c_str());
        if (&p != &a) std::printf(" %s |", ratio(r, p).c_str());
      }
      std::printf(" %s |\n", r.unit.c_str());
    }
  }

  // Ending: ssh before sshd (its session processes end with the connection),
  // the client-mode stunnel before the server-mode one, the engine before the server.
  const std::vector<pid_t> sshdTree = peers.sshd ? Tree({peers.sshd->pid()}) : std::vector<pid_t>{};
  peers.ssh.reset();
  peers.sshd.reset();
  for (pid_t pid : sshdTree) {
    // Signal 0 only tests whether the process still exists. sshd itself was reaped by its reset
    // above, so this is for session processes that outlived it.
    if (pid != 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGTERM);
  }
  peers.stunnelClient.reset();
  peers.stunnelServer.reset();
  engine.reset();
  server.reset();
  // Reached only by a run that completed. After Fail or the watchdog the folder stays in any case,
  // since both leave without coming here.
  if (args.keepTemp) {
    std::fprintf(stderr, "configuration, keys and logs kept in %s\n", peers.dir.c_str());
  } else {
    fs::remove_all(peers.dir);
  }
  return 0;
}

constexpr char kUsage[] =
    "usage: peer_bench [flags]\n"
    "  --size-mib N        bytes of the single-stream phases, each direction (1024)\n"
    "  --streams N         concurrent streams of the multi-stream phases (32)\n"
    "  --stream-mib N      bytes per stream of the multi-stream phases (64)\n"
    "  --connections N     connections of the set-up latency phase (1000)\n"
    "  --open N            connections held open for the memory figure (128)\n"
    "  --server-threads N  threads of the substitute tunnel servers (one per core, 2 to 8)\n"
    "  --engine-threads N  threads of the engine; lunvar-desk picks its own (one per core, 2 to 8)\n"
    "  --paths LETTERS     the paths besides (a): b engine, c ssh -R, d stunnel,\n"
    "                      e lunvar-desk --headless (abcde)\n"
    "  --tickets on|off    the tunnel servers issue TLS session tickets (on)\n"
    "  --curve-streams L   after the table: throughput at each of these stream counts, as 1,4,16\n"
    "  --curve-mib N       bytes of each curve point, split over its streams (512)\n"
    "  --curve-open L      after the table: resident memory at each of these open counts\n"
    "  --program-servers N (e) with N tunnel servers and N configured servers (1); the\n"
    "                      open connections of --curve-open are spread over them\n"
    "  --markdown          also print the table as Markdown\n"
    "  --keep-temp         keep the peers' configuration, keys and logs\n"
    "  --quick             64 MiB, 32 x 4 MiB, 100 connections\n";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> a(argv + 1, argv + argc);
  // The child modes are recognised before the normal flags, by name and, for two of them, by exact
  // count. They must agree with the argument lists that BenchMain and StartServer pass.
  if (!a.empty() && a[0] == "--service") return ServiceMain();
  if (a.size() == 3 && a[0] == "--engine") return EngineMain(a[1], std::stoi(a[2]));
  if (a.size() == 4 && a[0] == "--server") {
    return ServerMain(static_cast<uint16_t>(std::stoi(a[1])), std::stoi(a[2]), a[3] == "on");
  }
  Args args;
  for (size_t i = 0; i < a.size(); ++i) {
    // Holds i by reference and moves it onto the value, so the loop goes on with the argument
    // after that. A flag at the very end, without a value, ends the program with code 2.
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
    else if (a[i] == "--stream-mib")
      args.streamMiB = static_cast<uint64_t>(next());
    else if (a[i] == "--connections")
      args.connections = static_cast<int>(next());
    else if (a[i] == "--open")
      args.open = static_cast<int>(next());
    else if (a[i] == "--server-threads")
      args.serverThreads = static_cast<int>(next());
    else if (a[i] == "--engine-threads")
      args.engineThreads = static_cast<int>(next());
    else if (a[i] == "--paths" && i + 1 < a.size())
      args.paths = a[++i];
    else if (a[i] == "--tickets" && i + 1 < a.size() && (a[i + 1] == "on" || a[i + 1] == "off"))
      args.tickets = a[++i] == "on";
    else if ((a[i] == "--curve-streams" || a[i] == "--curve-open") && i + 1 < a.size()) {
      // The list has to be chosen before the next line moves i on, as the flag's name is then no
      // longer the current argument. "1,4,16" adds three counts; repeating the flag adds to the
      // list.
      auto& list = a[i] == "--curve-streams" ? args.curveStreams : args.curveOpen;
      std::istringstream items(a[++i]);
      for (std::string item; std::getline(items, item, ',');) list.push_back(std::stoi(item));
    } else if (a[i] == "--curve-mib")
      args.curveMiB = static_cast<uint64_t>(next());
    else if (a[i] == "--program-servers")
      args.programServers = static_cast<int>(next());
    else if (a[i] == "--markdown")
      args.markdown = true;
    else if (a[i] == "--keep-temp")
      args.keepTemp = true;
    else if (a[i] == "--quick") {
      // Arguments take effect from left to right, so a size given after --quick overrides it and
      // one given before is replaced. The number of streams stays as it was.
      args.sizeMiB = 64;
      args.streamMiB = 4;
      args.connections = 100;
    } else if (a[i] == "--help" || a[i] == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "peer_bench: unknown argument %s\n%s", a[i].c_str(), kUsage);
      return 2;
    }
  }
  // Later code divides by several of these, such as the stream count of a curve point and the
  // number of servers. Code 2 marks a usage error here, while a run that fails ends with 1.
  if (args.sizeMiB < 1 || args.streams < 1 || args.streamMiB < 1 || args.connections < 1 ||
      args.open < 1 || args.serverThreads < 1 || args.engineThreads < 1 ||
      args.programServers < 1 || args.curveMiB < 1 ||
      std::any_of(args.curveStreams.begin(), args.curveStreams.end(), [](int n) { return n < 1; }) ||
      std::any_of(args.curveOpen.begin(), args.curveOpen.end(), [](int n) { return n < 1; })) {
    std::fprintf(stderr, "sizes and counts must be at least 1\n");
    return 2;
  }
  return BenchMain(args);
}
