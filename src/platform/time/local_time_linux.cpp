// Linux backend of the local time (see local_time.hpp).
#include <time.h>

#include "platform/time/local_time.hpp"

namespace lunvar::platform::time {

LocalTime ToLocal(std::time_t moment) {
  LocalTime out;
  ::localtime_r(&moment, &out.fields);
  out.offsetSeconds = out.fields.tm_gmtoff;
  return out;
}

}  // namespace lunvar::platform::time
