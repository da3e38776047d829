#include "platform/netwatch/netwatch.hpp"

namespace lunvar::platform::netwatch {

// No source is watched on Windows yet: the client keeps its back-off waits.
std::unique_ptr<Watcher> Start(std::function<void()>) {
  return nullptr;
}

}  // namespace lunvar::platform::netwatch
