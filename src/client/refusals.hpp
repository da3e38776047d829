// The log lines for refused visitors, rate-limited: the first refusal of an
// address is told at once, later ones within the window are counted and told
// as one line when the window ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/timings.hpp"

namespace lunvar::client {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  // Addresses watched at once; refusals of further addresses are counted together.
  static constexpr size_t MaxAddresses = 1024;

  explicit RefusalLog(Duration window) : window_(window) {}
  // A refusal of `ip` (normalised) at `now`: the line to log at once, if any.
  std::optional<std::string> Refused(const std::string& ip, Clock::time_point now);
  // The lines of windows that ended by `now` with refusals not yet told.
  std::vector<std::string> Flush(Clock::time_point now);

 private:
  struct Watch {
    Clock::time_point since;
    uint64_t untold = 0;
  };
  Duration window_;
  std::map<std::string, Watch> watched_;
  uint64_t others_ = 0;  // refusals of addresses beyond MaxAddresses, not yet told
  Clock::time_point othersSince_;
};

}  // namespace lunvar::client
