// Tells when the machine's network may have come back: an address or a route
// appeared (a cable plugged in, Wi-Fi joined, a VPN up), or the machine woke
// from sleep. The client then retries at once instead of waiting out its
// back-off.
#pragma once

#include <functional>
#include <memory>

namespace lunvar::platform::netwatch {

class Watcher {
 public:
  virtual ~Watcher() = default;  // stops watching; no call of `changed` after it returns
};

// Starts watching; `changed` runs on the watcher's own thread, once per burst
// of changes, and must be quick. Sources that this machine lacks (no system
// bus, no login manager) are skipped; nullptr when nothing can be watched.
std::unique_ptr<Watcher> Start(std::function<void()> changed);

}  // namespace lunvar::platform::netwatch
