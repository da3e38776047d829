/*
 * Formats the current local time as text and reads the system clock in milliseconds.
 */
#include "common/clock.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/time/local_time.hpp"

namespace lunvar {

namespace {
platform::time::LocalTime LocalNow() {
  return platform::time::ToLocal(std::time(nullptr));
}
}  // namespace

std::string RFC3339Now() {
  // One sample supplies both the fields and the offset, so they belong to the same instant.
  const auto local = LocalNow();
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  const long offset = local.offsetSeconds;
  if (offset == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    // The sign is written separately, so the parts must be positive: -12600 becomes 12600, giving
    // 3 hours and 1800 / 60 = 30 minutes, written "-03:30".
    const long a = offset < 0 ? -offset : offset;
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', a / 3600,
                  (a % 3600) / 60);
  }
  return buf;
}

std::string ClockNow() {
  const auto local = LocalNow();
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local.fields);
  return buf;
}

int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace lunvar
