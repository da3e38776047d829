// The service's bounded records and counters: the log (500 entries), recent
// visits (300), distinct visitor addresses, traffic totals and the per-tick
// history (120 points). Plain values; the service guards them with its lock.
// The totals come from the tunnels' meters, summed by the service.
#pragma once

#include <deque>
#include <set>
#include <string>

#include "client/hooks.hpp"
#include "client/state.hpp"

namespace lunvar::client {

inline constexpr size_t MaxLogs = 500;
inline constexpr size_t MaxVisits = 300;
inline constexpr size_t MaxPoints = 120;
inline constexpr size_t MaxMessageBytes = 4096;

// `text` with every occurrence of a non-empty `token` replaced by "[TOKEN]",
// cut to its first 4096 bytes.
std::string Redact(std::string text, const std::string& token);

// Bytes per tick of one pair of growing totals.
struct Rate {
  uint64_t lastUp = 0, lastDown = 0, up = 0, down = 0;
  void Tick(uint64_t upload, uint64_t download) {
    up = upload - lastUp;
    down = download - lastDown;
    lastUp = upload;
    lastDown = download;
  }
};

// The JSON text of a visit result.
const char* ResultText(VisitResult result);

class Stats {
 public:
  // Appends an already redacted message; returns the entry.
  const Log& AddLog(const std::string& level, const std::string& group, std::string message);
  void ClearLogs() { logs_.clear(); }
  void AddVisit(const std::string& address, const std::string& target, const std::string& group,
                VisitResult result);
  // The traffic totals since start (they only grow).
  void SetTraffic(uint64_t upload, uint64_t download) {
    upload_ = upload;
    download_ = download;
  }
  // Turns the totals since the previous tick into rates and a history point.
  void Tick();
  // Copies every list and counter into `s` (groups are the caller's).
  void Fill(Snapshot& s) const;

 private:
  std::deque<Log> logs_;
  std::deque<Visit> visits_;
  std::set<std::string> ips_;
  std::deque<Point> history_;
  uint64_t upload_ = 0, download_ = 0, lastUp_ = 0, lastDown_ = 0;
  uint64_t uploadRate_ = 0, downloadRate_ = 0;
  uint64_t seq_ = 0, visitCount_ = 0;
};

}  // namespace lunvar::client
