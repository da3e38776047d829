// The tray icon as the application sees it.
#pragma once

#include <functional>
#include <memory>

#include "common/cancel.hpp"

namespace lunvar::platform::tray {

class Handle {
 public:
  virtual ~Handle() = default;
  // Removes the icon and ends the tray task; safe more than once and before the icon is up.
  virtual void Close() = 0;
  // Whether the icon and its menu are up (a tray host has taken the icon).
  virtual bool Ready() = 0;
};

// Starts the tray icon task and gives the handle at once. `show` and `quit`
// run on the tray's own task.
std::unique_ptr<Handle> Start(CancelToken token, std::function<void()> show,
                              std::function<void()> quit);

}  // namespace lunvar::platform::tray
