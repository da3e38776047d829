// One configured tunnel server: the key of a group, its runner, tunnels and logs.
#pragma once

#include <string>

namespace lunvar::config {

struct Server {
  std::string ID;       // "id": unique, never empty
  std::string Name;     // "name": display name
  std::string Address;  // "address": "host:port", an IPv6 host in brackets

  bool operator==(const Server&) const = default;
};

}  // namespace lunvar::config
