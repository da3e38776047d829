// Visitor addresses and the blacklist test, on plain values.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lunvar::client {

// The bare address of a visitor ("[v6]:port", "v4:port" or a bare address).
std::string normalizeIP(std::string_view text);
// Whether `address` (already normalised) is refused by any of `entries`
// (addresses or CIDR networks; an IPv4 address equals its IPv4-mapped form).
bool MatchesBlacklist(const std::string& address, const std::vector<std::string>& entries);

}  // namespace lunvar::client
