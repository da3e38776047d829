// What the desktop notifications say and when: a server's session lost and
// restored (once per change, not per retry), a new version, and visitors
// refused by a rule (at most one notice per interval, with a count). Pure
// logic on snapshot values; Notices hands the results to a notifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/state.hpp"
#include "platform/notify/notify.hpp"

namespace lunvar::desktop {

struct Notice {
  std::string title;
  std::string body;
  bool operator==(const Notice&) const = default;
};

class NoticePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  explicit NoticePolicy(Clock::duration refusedInterval = std::chrono::minutes(1))
      : refusedInterval_(refusedInterval) {}

  // The notices for what changed since the previous snapshot, taken at `now`.
  std::vector<Notice> Observe(const client::Snapshot& snap, Clock::time_point now);
  // A notice for a new version, once per version.
  std::optional<Notice> UpdateAvailable(const std::string& newVersion);

 private:
  struct Session {
    bool online = false;
    bool lost = false;  // a loss was announced and no restore yet
  };
  void observeGroup(const client::Group& g, std::vector<Notice>& out);
  void observeVisits(const client::Snapshot& snap, Clock::time_point now, std::vector<Notice>& out);

  const Clock::duration refusedInterval_;
  std::map<std::string, Session> sessions_;
  uint64_t visitsSeen_ = 0;
  std::optional<Clock::time_point> lastRefusedNotice_;
  int refusedSince_ = 0;  // refused visitors since the last refused notice
  std::string lastRefusedIP_;
  std::string announcedVersion_;
};

// The policy and a notifier together, with the off switch. Safe from several threads.
class Notices {
 public:
  explicit Notices(std::unique_ptr<platform::notify::Notifier> notifier,
                   NoticePolicy policy = NoticePolicy())
      : notifier_(std::move(notifier)), policy_(std::move(policy)) {}

  // The policy runs whatever `enabled` says, so that turning notifications on
  // later does not bring back old events; only sending depends on it.
  void Observe(const client::Snapshot& snap, bool enabled,
               NoticePolicy::Clock::time_point now = NoticePolicy::Clock::now());
  void UpdateAvailable(const std::string& newVersion, bool enabled);

 private:
  void send(const std::vector<Notice>& notices, bool enabled);

  std::unique_ptr<platform::notify::Notifier> notifier_;
  std::mutex mu_;
  NoticePolicy policy_;
};

}  // namespace lunvar::desktop
