// Windows backend of autostart: not on this build yet (the Run key comes next).
#include "platform/autostart/autostart.hpp"

namespace lunvar::platform::autostart {

Status Set(bool enabled, const std::string&) {
  if (!enabled) return {};  // nothing was ever set by this build
  return Error("此版本的 Windows 程序尚不支持开机自启动");
}

}  // namespace lunvar::platform::autostart
