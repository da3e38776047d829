// A child process for the tests: standard input to write lines to, standard
// output read line by line on a thread of its own, waits with deadlines.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lunvar::test {

class Child {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;  // nullopt: unset

  Child(std::vector<std::string> argv, const Env& env = {}) {
    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
    }
    for (const auto& [name, value] : env)
      if (value) envText.push_back(name + "=" + *value);
    std::vector<char*> envp;
    for (auto& kv : envText) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { Read(fd); });
  }

  ~Child() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(30));
    }
    if (stdin_ >= 0) ::close(stdin_);
    reader_.join();
  }

  void Send(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(stdin_, l.data(), l.size());
  }

  // Waits until a line satisfying `match` has been printed (looking at every
  // line since the start); gives it, or nullopt at the deadline.
  std::optional<std::string> WaitLine(
      const std::function<bool(const std::string&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (match(l)) {
          found = l;
          return true;
        }
      return closed_;
    });
    if (!found) {
      for (const auto& l : lines_)
        if (match(l)) found = l;
    }
    return found;
  }
  std::optional<std::string> WaitFor(const std::string& exact,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitLine([&](const std::string& l) { return l == exact; }, timeout);
  }
  std::optional<std::string> WaitPrefix(
      const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return WaitLine([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
  }

  int Count(const std::string& exact) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l == exact;
    return n;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // The exit code, or -1 when it did not end in time (or died of a signal).
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (exited_) return code_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return code_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid() const { return pid_; }

 private:
  void Read(int fd) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(buf.substr(0, pos));
        buf.erase(0, pos + 1);
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool closed_ = false;
};

// Runs a command and gives its standard output ("" when it failed).
inline std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Polls `check` until it holds or the deadline passes.
inline bool Eventually(const std::function<bool()>& check,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lunvar::test
