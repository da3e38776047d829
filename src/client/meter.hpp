// The live counters of one tunnel, shared by its relays. The relay path adds
// to plain atomics and takes no lock; the service reads them once a tick.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace lunvar::client {

class TunnelMeter {
 public:
  void Traffic(uint64_t up, uint64_t down) {
    if (up) upload_.fetch_add(up, std::memory_order_relaxed);
    if (down) download_.fetch_add(down, std::memory_order_relaxed);
  }
  void Active(int delta) { active_.fetch_add(delta, std::memory_order_relaxed); }
  void Accepted() { visits_.fetch_add(1, std::memory_order_relaxed); }
  // The outcome of a dial of the local service: a failure's text stays until
  // a dial succeeds. Once per visit, never per chunk.
  void LocalDial(bool ok, const std::string& error = {}) {
    if (ok && !failing_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(mu_);
    failing_ = !ok;
    localError_ = ok ? std::string() : error;
  }

  uint64_t upload() const { return upload_.load(std::memory_order_relaxed); }
  uint64_t download() const { return download_.load(std::memory_order_relaxed); }
  int active() const { return std::max(0, active_.load(std::memory_order_relaxed)); }
  uint64_t visits() const { return visits_.load(std::memory_order_relaxed); }
  std::string localError() const {
    if (!failing_.load(std::memory_order_relaxed)) return {};
    std::lock_guard lock(mu_);
    return localError_;
  }

 private:
  std::atomic<uint64_t> upload_{0};
  std::atomic<uint64_t> download_{0};
  std::atomic<int> active_{0};
  std::atomic<uint64_t> visits_{0};
  std::atomic<bool> failing_{false};
  mutable std::mutex mu_;  // guards localError_
  std::string localError_;
};

}  // namespace lunvar::client
