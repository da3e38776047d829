// The update workflow's state as the interface sees it.
#pragma once

#include <boost/json/value.hpp>
#include <mutex>
#include <string>

namespace lunvar::desktop {

struct UpdateStatus {
  std::string Version;
  bool Supported = false;
  std::string Phase;  // "", "checking", "confirm", "downloading", "installing", "failed"
  std::string NewVersion;
  std::string Mode;
  int Progress = 0;
  std::string Message;
  bool Dialog = false;
};

boost::json::value ToJSON(const UpdateStatus& s);

// desktopUpdates: the stored status under its own lock.
struct Updates {
  std::mutex mu;
  UpdateStatus status;
};

}  // namespace lunvar::desktop
