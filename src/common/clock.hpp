// Wall-clock texts used in logs, visits and traffic points.
#pragma once

#include <cstdint>
#include <string>

namespace lunvar {

// Local time in RFC 3339 with seconds and zone offset ("Z" when the offset is 0).
std::string RFC3339Now();
// Local time as HH:MM:SS.
std::string ClockNow();
// Milliseconds since 1970-01-01 UTC.
int64_t UnixMillis();

}  // namespace lunvar
