// A program run by a test: standard output and standard error captured
// together on a thread of their own, waits with deadlines, a stop signal.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Runs a child program and gathers what it prints while the test goes on. The constructor forks
// and executes it with one pipe as its output; a reader thread drains that pipe into output_ under
// mu_ and wakes the output waits. The exit is collected separately, by polling in Wait, and the
// destructor kills a child not yet collected before it joins the reader.
extern char** environ;

namespace lunvar::test {

class Process {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

  explicit Process(std::vector<std::string> argv, const Env& env = {}) {
    // Everything the child needs is made before fork.
    std::vector<std::string> envText;
    // Inherited variables named in env are skipped, so an override replaces the old value: with
    // HOME mapped to nullopt, HOME=/root is dropped here and not added below.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [name, value] : env) {
      if (value) envText.push_back(name + "=" + *value);
    }
    std::vector<char*> envp, args;
    for (auto& kv : envText) envp.push_back(kv.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // The child makes only async-signal-safe calls, since other threads may have held locks at the
    // fork. execve does not search PATH, so argv[0] must be a path; exit code 127 marks a failed
    // start.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      const int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end must be closed first, or the reader would never see end of file. The
    // thread owns the read end.
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }

  ~Process() {
    // An empty status_ means the child has not been reaped, so pid_ still names it.
    if (!status_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    reader_.join();
  }

  pid_t pid() const { return pid_; }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return output_;
  }

  // Waits until the output so far satisfies `pred`.
  bool WaitOutput(const std::function<bool(const std::string&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    // pred runs with mu_ held, so it must not call Output(), which locks the same mutex.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(output_); });
  }
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitOutput([&](const std::string& o) { return o.find(text) != std::string::npos; }, timeout);
  }

  // Sends `sig` and waits for the exit; the wait status, or nullopt on timeout.
  std::optional<int> Stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    ::kill(pid_, sig);
    return Wait(timeout);
  }

  // A child can be reaped once, so its raw wait status is kept in status_ and later calls return
  // it at once. A zero timeout still checks once.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
      int st = 0;
      const pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

 private:
  void Read(int fd) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      {
        std::lock_guard lock(mu_);
        output_.append(buf, size_t(n));
      }
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  std::thread reader_;
};

}  // namespace lunvar::test
