// Windows backend of the local time (see local_time.hpp).
#include <time.h>

#include "platform/time/local_time.hpp"

namespace lunvar::platform::time {

LocalTime ToLocal(std::time_t moment) {
  LocalTime out;
  ::localtime_s(&out.fields, &moment);
  // The local fields read as UTC, less the moment itself: the offset.
  std::tm copy = out.fields;
  out.offsetSeconds = static_cast<long>(::_mkgmtime(&copy) - moment);
  return out;
}

}  // namespace lunvar::platform::time
