// Helpers of the reliability tests: the process's open file descriptors,
// polling with a generous deadline, and a call that must return.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace lunvar::test {

// Entries of /proc/self/fd (the one used to list them excluded).
inline int OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n - 1;
}

// The fewest descriptors open over a short moment: a baseline that a name
// lookup running just then does not raise.
inline int QuietFds() {
  int fewest = OpenFds();
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    fewest = std::min(fewest, OpenFds());
  }
  return fewest;
}

// What the open descriptors are, one "fd -> target" per line (for messages).
inline std::string DescribeFds() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out += std::string(e->d_name) + " -> " + (n > 0 ? std::string(target, size_t(n)) : "?") + "\n";
  }
  ::closedir(dir);
  return out;
}

// An io_context opens its reactor (an eventfd, an epoll and a timerfd, kept
// for the context's life) with its first socket, and the resolver's own
// scheduler with its first lookup: open both before counting descriptors.
inline void WarmUp(boost::asio::io_context& io) {
  boost::asio::ip::tcp::socket socket(io);
  boost::asio::ip::tcp::resolver resolver(io);
  resolver.async_resolve("127.0.0.1", "1", boost::asio::use_future).wait();
}

// Polls `pred` every few milliseconds until it holds; false at the deadline.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until no more descriptors are open than `expected` (the count at a
// quiet moment before); gives the last count. Name lookups open short-lived
// descriptors of their own, so a count may briefly be higher, or, when one
// was open while `expected` was taken, end lower.
inline int FdsSettleAt(int expected, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  int now = OpenFds();
  Eventually([&] { return (now = OpenFds()) <= expected; }, timeout);
  return now;
}

// Runs `f` on a thread of its own; true when it returned within `timeout`.
// (A call that hangs is left behind on its thread and the test fails.)
inline bool Returns(std::function<void()> f,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return future.wait_for(timeout) == std::future_status::ready;
}

}  // namespace lunvar::test
