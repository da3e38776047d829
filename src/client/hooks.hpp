// The eight callbacks through which a runner reports to its owner and asks it
// two questions. All are set by the owner; each must be safe to call from
// several tasks at once and must not block (Traffic and Blocked run per chunk).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/message.hpp"

namespace lunvar::client {

struct Hooks {
  std::function<void(const std::string& status, const std::string& detail)> State;
  std::function<void(const std::vector<protocol::RemoteConfig>& tunnels)> Tunnels;
  std::function<void(const std::string& level, const std::string& message)> Log;
  std::function<void(uint64_t upload, uint64_t download)> Traffic;
  std::function<void(const std::string& address, const std::string& target, bool blocked)> Visit;
  std::function<void(int delta)> Active;
  std::function<bool(const std::string& address)> Blocked;
  std::function<bool()> Reconnect;
};

}  // namespace lunvar::client
