// Hooks for a Runner that record every call (thread-safe, in arrival order)
// and answer Blocked and Reconnect as the test says. Wait helpers block on a
// condition variable until a predicate over the recorded calls holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/hooks.hpp"

namespace lunvar::test {

class RecordingHooks {
 public:
  using Clock = std::chrono::steady_clock;

  // Every call has its place in one sequence (`seq`), so tests can check order across hooks.
  struct StateCall {
    std::string status, detail;
    size_t seq;
    Clock::time_point at;
  };
  struct LogCall {
    std::string level, message;
    size_t seq;
  };
  struct VisitCall {
    std::string address, target;
    client::VisitResult result;
    bool blocked;  // result == Blocked
    size_t seq;
  };
  struct TunnelsCall {
    std::vector<protocol::RemoteConfig> tunnels;
    size_t seq;
  };
  struct ActiveCall {
    int delta;
    size_t seq;
    Clock::time_point at;
  };

  struct Recorded {
    std::vector<StateCall> states;
    std::vector<LogCall> logs;
    std::vector<VisitCall> visits;
    std::vector<TunnelsCall> tunnels;
    std::vector<ActiveCall> active;
    int activeSum = 0;
    uint64_t upload = 0, download = 0;  // what the relays counted into their meters
    std::vector<protocol::RemoteConfig> meters;  // the tunnels meters were asked for
    uint64_t blockedAsked = 0;
    std::set<std::string> blockedAddresses;  // addresses Blocked was asked about
    int reconnectAsked = 0;
    size_t seq = 0;

    size_t CountLogs(const std::string& level, const std::string& message) const {
      size_t n = 0;
      for (const auto& l : logs) n += l.level == level && l.message == message;
      return n;
    }
    const LogCall* FindLog(const std::string& level, const std::string& message) const {
      for (const auto& l : logs) {
        if (l.level == level && l.message == message) return &l;
      }
      return nullptr;
    }
    const StateCall* FindState(const std::string& status, const std::string& detail) const {
      for (const auto& s : states) {
        if (s.status == status && s.detail == detail) return &s;
      }
      return nullptr;
    }
    std::vector<std::pair<std::string, std::string>> StatePairs() const {
      std::vector<std::pair<std::string, std::string>> out;
      for (const auto& s : states) out.emplace_back(s.status, s.detail);
      return out;
    }
  };

  // The callbacks, bound to this object (which must outlive the runner's tasks).
  client::Hooks hooks() {
    client::Hooks h;
    h.State = [this](const std::string& status, const std::string& detail) {
      std::function<void(const std::string&, const std::string&)> after;
      {
        std::lock_guard lock(mu_);
        r_.states.push_back({status, detail, r_.seq++, Clock::now()});
        after = onState_;
      }
      cv_.notify_all();
      if (after) after(status, detail);
    };
    h.Tunnels = [this](const std::vector<protocol::RemoteConfig>& t) {
      Update([&] { r_.tunnels.push_back({t, r_.seq++}); });
    };
    h.Log = [this](const std::string& level, const std::string& message) {
      Update([&] { r_.logs.push_back({level, message, r_.seq++}); });
    };
    h.Meter = [this](const protocol::RemoteConfig& tunnel) {
      Update([&] { r_.meters.push_back(tunnel); });
      return meter_;
    };
    h.Visit = [this](const std::string& address, const std::string& target,
                     client::VisitResult result) {
      Update([&] {
        r_.visits.push_back(
            {address, target, result, result == client::VisitResult::Blocked, r_.seq++});
      });
    };
    h.Active = [this](int delta) {
      Update([&] {
        r_.active.push_back({delta, r_.seq++, Clock::now()});
        r_.activeSum += delta;
      });
    };
    h.Blocked = [this](const std::string& address) {
      bool answer = false;
      Update([&] {
        ++r_.blockedAsked;
        r_.blockedAddresses.insert(address);
        answer = blockAll_ || blocked_.count(address) > 0;
      });
      return answer;
    };
    h.Reconnect = [this] {
      std::function<bool(int)> answer;
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++r_.reconnectAsked;
        answer = reconnect_;
      }
      cv_.notify_all();
      return answer ? answer(n) : false;
    };
    return h;
  }

  // Reconnect answers answer(n) on its n-th call (1-based); false when unset.
  void SetReconnect(std::function<bool(int n)> answer) {
    std::lock_guard lock(mu_);
    reconnect_ = std::move(answer);
  }
  void ReconnectAlways(bool answer) {
    SetReconnect([answer](int) { return answer; });
  }
  void Block(const std::string& address) {
    std::lock_guard lock(mu_);
    blocked_.insert(address);
  }
  void BlockEverything(bool on) {
    std::lock_guard lock(mu_);
    blockAll_ = on;
  }
  // Runs after each State call is recorded, outside the lock (it may call Stop).
  void OnState(std::function<void(const std::string&, const std::string&)> fn) {
    std::lock_guard lock(mu_);
    onState_ = std::move(fn);
  }

  Recorded Snapshot() const {
    std::lock_guard lock(mu_);
    Recorded r = r_;
    r.upload = meter_->upload();
    r.download = meter_->download();
    return r;
  }

  // Waits until `pred` holds for the calls so far (evaluated under the lock;
  // the meter's counts, which change without a call, are polled).
  bool WaitUntil(const std::function<bool(const Recorded&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
      Recorded& r = r_;
      r.upload = meter_->upload();
      r.download = meter_->download();
      if (pred(r)) return true;
      if (Clock::now() >= deadline) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  const client::TunnelMeter& meter() const { return *meter_; }
  bool WaitState(const std::string& status,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil(
        [&](const Recorded& r) { return !r.states.empty() && r.states.back().status == status; },
        timeout);
  }
  bool WaitLog(const std::string& level, const std::string& message,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil([&](const Recorded& r) { return r.FindLog(level, message) != nullptr; },
                     timeout);
  }
  // Waits until the relays report `sum` active after at least `calls` Active calls.
  bool WaitActive(int sum, size_t calls = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return WaitUntil(
        [&](const Recorded& r) { return r.activeSum == sum && r.active.size() >= calls; }, timeout);
  }

 private:
  template <class F>
  void Update(F&& f) {
    {
      std::lock_guard lock(mu_);
      f();
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable Recorded r_;
  std::function<bool(int)> reconnect_;
  std::function<void(const std::string&, const std::string&)> onState_;
  std::set<std::string> blocked_;
  bool blockAll_ = false;
  std::shared_ptr<client::TunnelMeter> meter_ = std::make_shared<client::TunnelMeter>();
};

}  // namespace lunvar::test
