// The local time of a moment and its offset from UTC. One backend per OS
// (local_time_linux.cpp, local_time_windows.cpp), built into lunvar_common.
#pragma once

#include <ctime>

namespace lunvar::platform::time {

struct LocalTime {
  std::tm fields{};
  long offsetSeconds = 0;  // east of UTC
};

LocalTime ToLocal(std::time_t moment);

}  // namespace lunvar::platform::time
