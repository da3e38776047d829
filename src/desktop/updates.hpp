// The update workflow's state: the status the interface sees, the one run in
// progress, and the token of the periodic checks.
#pragma once

#include <boost/json/value.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/cancel.hpp"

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
  std::string Platform;     // "linux" or "windows": the platform this build is for
  std::string InstallKind;  // "deb", "user", "unsupported" (Linux), "inno", "portable" (Windows)
};

boost::json::value ToJSON(const UpdateStatus& s);

// updateRun: one check, question, download and hand-off.
struct UpdateRun {
  explicit UpdateRun(CancelToken token) : ctx(std::move(token)) {}
  CancelToken ctx;
  bool responded = false;  // guarded by Updates::mu
  // The user's answer (capacity one) and the end of the run.
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<bool> decision;
  bool done = false;
};

// desktopUpdates.
struct Updates {
  std::mutex mu;
  std::optional<CancelToken> ctx;
  std::shared_ptr<UpdateRun> active;
  UpdateStatus status;
};

}  // namespace lunvar::desktop
