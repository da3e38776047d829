/*
 * Splits an address at its last colon and joins the parts again, with brackets keeping an IPv6
 * host's colons apart from the port separator. Only the structure is checked here, not the port's
 * content.
 */
#include "common/hostport.hpp"

namespace lunvar {

Result<HostPort> SplitHostPort(std::string_view a) {
  const auto fail = [&](const char* why) {
    return Error("address " + std::string(a) + ": " + why);
  };
  const size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port = a.substr(colon + 1);
  if (!a.empty() && a.front() == '[') {
    const size_t close = a.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // The closing bracket must stand right before the last colon. In "[::1]:80" both sides are 5;
    // in "[::1]" the last colon is at 2 while close + 1 is 5, the size, so the port is reported
    // missing.
    if (close + 1 != colon) {
      return fail(close + 1 == a.size() ? "missing port in address" : "unexpected ']' in address");
    }
    host = a.substr(1, close - 1);
  } else {
    host = a.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected bracket in address");
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  out.reserve(host.size() + port.size() + 3);
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(port);
  return out;
}

}  // namespace lunvar
