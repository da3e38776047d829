// Desktop notifications as the application sees them.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace lunvar::platform::notify {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows a notification with a title and a text. Never blocks the caller
  // and never fails: without a notification service nothing is shown.
  virtual void Send(const std::string& title, const std::string& body) = 0;
};

// A notifier on the user's notification service. `unavailable` is called
// once, with the reason, the first time a notification cannot be shown; later
// failures are silent.
std::unique_ptr<Notifier> Start(std::function<void(const std::string&)> unavailable);

}  // namespace lunvar::platform::notify
