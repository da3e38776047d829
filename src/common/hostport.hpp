// "host:port" addresses, an IPv6 host in square brackets.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // as written; may be empty or not a number
};

// Splits "host:port" / "[v6]:port". Fails on a missing port separator,
// unbalanced brackets or a colon in an unbracketed host.
Result<HostPort> SplitHostPort(std::string_view address);
// Joins host and port, bracketing a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace lunvar
