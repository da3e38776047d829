/*
 * Appends log entries and visits as they happen, dropping the oldest beyond each list's limit, and
 * samples the traffic totals on each Tick. Fill copies it all out unchanged. Its rates are those
 * of the last Tick, so newly set totals reach Upload and Download first.
 */
#include "client/stats.hpp"

#include "client/blacklist.hpp"
#include "common/clock.hpp"

namespace lunvar::client {

std::string Redact(std::string text, const std::string& token) {
  if (!token.empty()) {
    static constexpr std::string_view mark = "[TOKEN]";
    // The search resumes behind the inserted mark, so a token such as "TOKEN" that occurs in the
    // mark itself cannot loop forever.
    for (size_t at = text.find(token); at != std::string::npos;
         at = text.find(token, at + mark.size())) {
      text.replace(at, token.size(), mark);
    }
  }
  // Cutting comes after replacing, or a token across the limit would leave its first part
  // readable.
  if (text.size() > MaxMessageBytes) text.resize(MaxMessageBytes);
  return text;
}

const Log& Stats::AddLog(const std::string& level, const std::string& group, std::string message) {
  logs_.push_back(Log{++seq_, RFC3339Now(), level, group, std::move(message)});
  while (logs_.size() > MaxLogs) logs_.pop_front();
  return logs_.back();
}

const char* ResultText(VisitResult result) {
  switch (result) {
    case VisitResult::Blocked:
      return "blocked";
    case VisitResult::Unreachable:
      return "unreachable";
    case VisitResult::Accepted:
      break;
  }
  return "accepted";
}

void Stats::AddVisit(const std::string& address, const std::string& target,
                     const std::string& group, VisitResult result) {
  ++visitCount_;
  std::string ip = normalizeIP(address);
  // A visit without an address is still listed and counted, but adds no unique address.
  if (!address.empty()) ips_.insert(ip);
  visits_.push_back(Visit{RFC3339Now(), std::move(ip), target, group,
                          result == VisitResult::Blocked, ResultText(result)});
  while (visits_.size() > MaxVisits) visits_.pop_front();
}

void Stats::Tick() {
  // Totals of 1000, then 1500, give 500; a total that went down would wrap around.
  uploadRate_ = upload_ - lastUp_;
  downloadRate_ = download_ - lastDown_;
  lastUp_ = upload_;
  lastDown_ = download_;
  history_.push_back(Point{ClockNow(), uploadRate_, downloadRate_});
  while (history_.size() > MaxPoints) history_.pop_front();
}

void Stats::Fill(Snapshot& s) const {
  s.Logs.assign(logs_.begin(), logs_.end());
  s.Visits.assign(visits_.begin(), visits_.end());
  s.History.assign(history_.begin(), history_.end());
  s.Upload = upload_;
  s.Download = download_;
  s.UploadRate = uploadRate_;
  s.DownloadRate = downloadRate_;
  s.VisitCount = visitCount_;
  s.UniqueIPs = static_cast<int64_t>(ips_.size());
}

}  // namespace lunvar::client
