/*
 * Keeps one window per refused address in watched_ and one shared counter for addresses beyond the
 * limit; Refused counts, and Flush has to be called regularly to tell the counts and free places.
 */
#include "client/refusals.hpp"

namespace lunvar::client {

std::optional<std::string> RefusalLog::Refused(const std::string& ip, Clock::time_point now) {
  auto it = watched_.find(ip);
  if (it != watched_.end()) {
    ++it->second.untold;
    return std::nullopt;
  }
  if (watched_.size() >= MaxAddresses) {
    if (others_++ == 0) othersSince_ = now;
    return std::nullopt;
  }
  watched_.emplace(ip, Watch{now, 0});
  return "已按访问规则拒绝访客 " + (ip.empty() ? std::string("(未知地址)") : ip);
}

std::vector<std::string> RefusalLog::Flush(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = watched_.begin(); it != watched_.end();) {
    Watch& w = it->second;
    if (now - w.since < window_) {
      ++it;
      continue;
    }
    // A window without further refusals frees its place, so the address's next refusal is treated
    // as a first one.
    if (w.untold == 0) {
      it = watched_.erase(it);
      continue;
    }
    lines.push_back("访客 " + it->first + " 在最近 1 分钟内又被拒绝 " + std::to_string(w.untold) +
                    " 次");
    w = Watch{now, 0};
    ++it;
  }
  if (others_ > 0 && now - othersSince_ >= window_) {
    lines.push_back("另有 " + std::to_string(others_) + " 次访问被规则拒绝（来自其他地址）");
    others_ = 0;
  }
  return lines;
}

}  // namespace lunvar::client
