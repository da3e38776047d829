// Cancellation tokens with parent/child links. Cancelling a token cancels all
// of its descendants and runs the callbacks registered on them. Written with
// a mutex and condition variables rather than on std::stop_source: GCC 12's
// MinGW runtime has no futex-style wait, and the semaphore with which a
// std::stop_callback waits for its callback there can miss its wake-up, so
// that deregistering a callback another thread was running hung for good.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace lunvar {

namespace cancel_detail {
struct Node;
}

// Deregisters its callback when destroyed or reset; waits for it if it is
// running on another thread (not when it runs on this one).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<cancel_detail::Node> node, uint64_t id);
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration() { reset(); }
  void reset();

 private:
  std::shared_ptr<cancel_detail::Node> node_;
  uint64_t id_ = 0;
};

namespace cancel_detail {
struct Node {
  std::mutex mu;
  std::condition_variable changed;     // cancelled, or a callback finished running
  std::atomic<bool> cancelled{false};  // set under `mu`, read without it
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;  // in registration order
  uint64_t running = 0;                                 // the callback being run, 0: none
  std::thread::id runner;                               // the thread running it
  // The link to the parent; gone with the node, so parents never accumulate
  // callbacks of children that have ended.
  CancelRegistration link;
};

// The caller's lock and the token's own mutex, released and taken together by
// a condition variable, so that a cancellation cannot fall between the check
// and the wait.
struct BothLocks {
  std::unique_lock<std::mutex>& outer;
  std::unique_lock<std::mutex>& inner;
  void lock() {
    outer.lock();
    inner.lock();
  }
  void unlock() {
    inner.unlock();
    outer.unlock();
  }
};
}  // namespace cancel_detail

class CancelToken {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root token, cancelled only by Cancel().
  CancelToken();

  // A new token that is cancelled when this one is, and can be cancelled alone.
  CancelToken Child() const;

  // Runs the callbacks registered so far on this thread, one after the other;
  // a second call returns at once.
  void Cancel() const;
  bool Cancelled() const;

  // Runs `fn` once when the token is cancelled, at once (on this thread) if it
  // already is. The callback must be short and must not block.
  [[nodiscard]] CancelRegistration OnCancel(std::function<void()> fn) const;

  // Waits until `deadline` (or for `delay`); false when the token was
  // cancelled first.
  bool SleepUntil(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool SleepFor(std::chrono::duration<Rep, Period> delay) const {
    return SleepUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(delay));
  }

  // Waits on `cv` under `lock` until `pred` holds (true) or the token is
  // cancelled (false). Whoever makes `pred` true does so under `lock`'s mutex
  // and then notifies `cv`.
  template <class Pred>
  bool Wait(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Pred pred) const {
    CancelRegistration wake = OnCancel([&cv] { cv.notify_all(); });
    for (;;) {
      if (pred()) return true;
      std::unique_lock inner(node_->mu);
      if (node_->cancelled) return false;
      cancel_detail::BothLocks both{lock, inner};
      cv.wait(both);
    }
  }

 private:
  std::shared_ptr<cancel_detail::Node> node_;
};

}  // namespace lunvar
