// Visitor addresses and the blacklist test, on plain values.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lunvar::client {

// The bare address of a visitor ("[v6]:port", "v4:port" or a bare address).
std::string normalizeIP(std::string_view text);
// Whether `address` (already normalised) is refused by any of `entries`
// (addresses or CIDR networks; an IPv4 address equals its IPv4-mapped form).
bool MatchesBlacklist(const std::string& address, const std::vector<std::string>& entries);

// A blacklist parsed once, for the tests of every visitor and chunk. Entries
// that are neither an address nor a network match nothing.
class BlacklistRules {
 public:
  explicit BlacklistRules(const std::vector<std::string>& entries);
  // Whether the visitor `address` (in any form normalizeIP takes) is refused.
  bool Blocks(std::string_view address) const;
  bool empty() const { return rules_.empty(); }

  struct Rule {
    std::array<uint8_t, 16> base{};  // masked
    std::array<uint8_t, 16> mask{};
    size_t len = 0;  // 4 or 16 bytes
  };

 private:
  std::vector<Rule> rules_;
};

}  // namespace lunvar::client
