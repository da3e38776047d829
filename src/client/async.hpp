// Small coroutine building blocks for connections that live on one strand:
// an awaitable one-shot event, a write lock, lazily re-armed deadlines, a wait
// group, and the guard that abandons an operation on a time limit or a token.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/cancel.hpp"
#include "common/inline_budget.hpp"
#include "common/timings.hpp"

namespace lunvar::client {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Something a runner can close from any thread (its connections).
class Closer {
 public:
  virtual ~Closer() = default;
  virtual void Close() = 0;
};

// Runs a callable when the scope ends.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// A one-shot event. Set from any thread; waited on by coroutines running on
// the event's executor.
class Event : public std::enable_shared_from_this<Event> {
 public:
  explicit Event(asio::any_io_executor ex) : timer_(ex, Clock::time_point::max()) {}
  void Set() {
    if (set_.exchange(true)) return;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  bool IsSet() const { return set_; }
  asio::awaitable<void> Wait() {
    while (!set_) co_await timer_.async_wait(use_tuple);
  }

 private:
  std::atomic<bool> set_{false};
  asio::steady_timer timer_;
};

// Serialises frame writes of the tasks that share one connection's strand.
class StrandMutex {
 public:
  explicit StrandMutex(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<void> Lock() {
    if (!locked_) {
      locked_ = true;
      co_return;
    }
    auto waiter = std::make_shared<asio::steady_timer>(ex_, Clock::time_point::max());
    waiters_.push_back(waiter);
    co_await waiter->async_wait(use_tuple);  // woken by Unlock, which hands over the lock
  }
  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = waiters_.front();
    waiters_.erase(waiters_.begin());
    next->cancel();
  }

 private:
  asio::any_io_executor ex_;
  bool locked_ = false;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

// A deadline that runs `onExpire` each time a set deadline passes before it
// is cleared. Set and Clear are cheap stores; the timer is re-armed only when
// a deadline moves earlier or when it fires early. Strand-bound: use only on
// the owner's strand.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  Deadline(asio::any_io_executor ex, std::function<void()> onExpire)
      : timer_(std::move(ex)), onExpire_(std::move(onExpire)) {}
  void Set(Duration d) { SetAt(Clock::now() + d); }
  void SetAt(Clock::time_point t) {
    if (stopped_) return;
    deadline_ = t;
    expired_ = false;
    if (!armed_ || t < timer_.expiry()) Arm(t);
  }
  void Clear() { deadline_ = Clock::time_point::max(); }
  // Whether the deadline last set passed (until the next Set).
  bool Expired() const { return expired_; }
  void Stop() {
    Clear();
    stopped_ = true;
    onExpire_ = nullptr;
    timer_.cancel();
  }

 private:
  void Arm(Clock::time_point t) {
    armed_ = true;
    timer_.expires_at(t);
    timer_.async_wait([self = shared_from_this(), t](boost::system::error_code ec) {
      if (ec || self->timer_.expiry() != t) return;  // replaced or stopped
      self->armed_ = false;
      if (self->deadline_ == Clock::time_point::max()) return;
      if (Clock::now() < self->deadline_) return self->Arm(self->deadline_);
      self->expired_ = true;
      self->deadline_ = Clock::time_point::max();
      if (self->onExpire_) self->onExpire_();
    });
  }
  asio::steady_timer timer_;
  std::function<void()> onExpire_;
  Clock::time_point deadline_ = Clock::time_point::max();
  bool armed_ = false;
  bool expired_ = false;
  bool stopped_ = false;
};

// Counts running tasks; waited on by coroutines and by blocking threads.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void Done() {
    std::vector<std::shared_ptr<Event>> wake;
    {
      std::lock_guard lock(mu_);
      if (--count_ > 0) return;
      wake.swap(waiters_);
    }
    cv_.notify_all();
    for (auto& e : wake) e->Set();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  asio::awaitable<void> AsyncWait(const asio::any_io_executor& ex) {
    auto event = std::make_shared<Event>(ex);
    {
      std::lock_guard lock(mu_);
      if (count_ == 0) co_return;
      waiters_.push_back(event);
    }
    co_await event->Wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  std::vector<std::shared_ptr<Event>> waiters_;
};

// Calls `abort` on the guard's strand when `limit` passes or `token` is
// cancelled, unless Done() came first. Used around dials.
class AbortGuard {
 public:
  AbortGuard(asio::any_io_executor ex, Duration limit, const CancelToken& token,
             std::function<void()> abort)
      : state_(std::make_shared<State>(ex, std::move(abort))) {
    state_->timer.expires_after(limit);
    state_->timer.async_wait([s = state_](boost::system::error_code ec) {
      if (!ec) s->Fire(true);
    });
    registration_ = token.OnCancel([s = state_] {
      asio::post(s->timer.get_executor(), [s] { s->Fire(false); });
    });
  }
  ~AbortGuard() { Done(); }
  void Done() {
    registration_.reset();
    state_->done = true;
    state_->timer.cancel();
  }
  bool TimedOut() const { return state_->timedOut; }
  bool Cancelled() const { return state_->cancelled; }

 private:
  struct State {
    State(asio::any_io_executor ex, std::function<void()> a) : timer(ex), abort(std::move(a)) {}
    void Fire(bool timeout) {
      if (done || timedOut || cancelled) return;
      (timeout ? timedOut : cancelled) = true;
      abort();
    }
    asio::steady_timer timer;
    std::function<void()> abort;
    bool done = false, timedOut = false, cancelled = false;
  };
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

}  // namespace lunvar::client
