/*
 * Turns successive client snapshots into notification texts by comparing each with the state kept
 * from the one before. The policy goes through the server groups first and the visit list second.
 * Its wrapper runs it under a mutex and sends after releasing that mutex, so a slow notifier does
 * not hold up other callers. Results depend on snapshots arriving in order, because sessions and
 * counters carry over.
 */
#include "desktop/notices.hpp"

#include <algorithm>

namespace lunvar::desktop {

std::vector<Notice> NoticePolicy::Observe(const client::Snapshot& snap, Clock::time_point now) {
  std::vector<Notice> out;
  std::map<std::string, Session> previous;
  // The session map is rebuilt from this snapshot, so a server absent from it is forgotten and
  // starts fresh if it returns.
  previous.swap(sessions_);
  for (const auto& g : snap.Groups) {
    if (auto it = previous.find(g.Server.ID); it != previous.end()) sessions_[g.Server.ID] = it->second;
    observeGroup(g, out);
  }
  observeVisits(snap, now, out);
  return out;
}

void NoticePolicy::observeGroup(const client::Group& g, std::vector<Notice>& out) {
  Session& s = sessions_[g.Server.ID];
  const bool online = g.Status == "online";
  // A disconnect by the user ends the session without a reason.
  const bool byUser = g.Status == "offline" && g.Error.empty();
  // Later retries find s.online already false, so online, reconnecting, connecting, online gives
  // one loss and one restore.
  if (s.online && !online && !byUser) {
    s.lost = true;
    out.push_back({"连接已断开", g.Status == "reconnecting" || g.Status == "connecting"
                                     ? g.Server.Name + " 的会话已断开，正在自动重连"
                                     : g.Server.Name + " 的会话已断开：" + g.Error});
  } else if (online && s.lost) {
    s.lost = false;
    out.push_back({"连接已恢复", g.Server.Name + " 已重新连接"});
  } else if (byUser) {
    s.lost = false;
  }
  s.online = online;
}

void NoticePolicy::observeVisits(const client::Snapshot& snap, Clock::time_point now,
                                 std::vector<Notice>& out) {
  // A counter lower than before counts as no new visits instead of wrapping around. With 10 seen,
  // a count of 13 and 2 visits held, n is 2 and the last two entries are scanned.
  const uint64_t fresh = snap.VisitCount >= visitsSeen_ ? snap.VisitCount - visitsSeen_ : 0;
  visitsSeen_ = snap.VisitCount;
  const size_t n = std::min<uint64_t>(fresh, snap.Visits.size());
  for (size_t i = snap.Visits.size() - n; i < snap.Visits.size(); ++i) {
    if (!snap.Visits[i].Blocked) continue;
    ++refusedSince_;
    lastRefusedIP_ = snap.Visits[i].IP.empty() ? "未知地址" : snap.Visits[i].IP;
  }
  if (refusedSince_ == 0) return;
  // The count survives this return, so refusals within the interval are reported together by the
  // first Observe after it.
  if (lastRefusedNotice_ && now - *lastRefusedNotice_ < refusedInterval_) return;
  if (refusedSince_ == 1) {
    out.push_back({"已拦截访客", "访问规则拦截了来自 " + lastRefusedIP_ + " 的访问"});
  } else {
    out.push_back({"已拦截访客", "访问规则拦截了 " + std::to_string(refusedSince_) +
                                     " 次访问，最近一次来自 " + lastRefusedIP_});
  }
  lastRefusedNotice_ = now;
  refusedSince_ = 0;
}

std::optional<Notice> NoticePolicy::UpdateAvailable(const std::string& newVersion) {
  if (newVersion.empty() || newVersion == announcedVersion_) return std::nullopt;
  announcedVersion_ = newVersion;
  return Notice{"发现新版本", "Lunvar " + newVersion + " 可以更新"};
}

void Notices::Observe(const client::Snapshot& snap, bool enabled,
                      NoticePolicy::Clock::time_point now) {
  std::vector<Notice> notices;
  {
    std::lock_guard lock(mu_);
    notices = policy_.Observe(snap, now);
  }
  send(notices, enabled);
}

void Notices::UpdateAvailable(const std::string& newVersion, bool enabled) {
  std::optional<Notice> notice;
  {
    std::lock_guard lock(mu_);
    notice = policy_.UpdateAvailable(newVersion);
  }
  if (notice) send({*notice}, enabled);
}

void Notices::send(const std::vector<Notice>& notices, bool enabled) {
  if (!enabled || !notifier_) return;
  for (const auto& n : notices) notifier_->Send(n.title, n.body);
}

}  // namespace lunvar::desktop
