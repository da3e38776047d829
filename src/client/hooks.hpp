// The callbacks through which a runner reports to its owner and asks it
// three questions. All are set by the owner; each must be safe to call from
// several tasks at once and must not block (Blocked runs per chunk). Traffic
// is not a callback: each relay counts into the meter of its tunnel.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/meter.hpp"
#include "protocol/message.hpp"

namespace lunvar::client {

enum class VisitResult { Accepted, Blocked, Unreachable };

struct Hooks {
  std::function<void(const std::string& status, const std::string& detail)> State;
  std::function<void(const std::vector<protocol::RemoteConfig>& tunnels)> Tunnels;
  std::function<void(const std::string& level, const std::string& message)> Log;
  // The meter a relay of `tunnel` (the announcement's first RemoteConfig)
  // counts into; asked once per announcement, never null.
  std::function<std::shared_ptr<TunnelMeter>(const protocol::RemoteConfig& tunnel)> Meter;
  std::function<void(const std::string& address, const std::string& target, VisitResult result)>
      Visit;
  std::function<void(int delta)> Active;
  std::function<bool(const std::string& address)> Blocked;
  std::function<bool()> Reconnect;
};

}  // namespace lunvar::client
