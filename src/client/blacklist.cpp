// Visitor blacklist: addresses and CIDR networks, IPv4 and IPv6, where an
// IPv4 address and its IPv4-mapped IPv6 form are the same address.
#include <array>
#include <boost/asio/ip/address.hpp>
#include <optional>

#include "client/blacklist.hpp"
#include "client/service.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"

namespace lunvar::client {

namespace {

// An address as bytes: 4 for IPv4 (also for IPv4-mapped IPv6), else 16.
struct IPBytes {
  std::array<uint8_t, 16> b{};
  size_t len = 0;
  bool mapped = false;  // written as IPv6 but IPv4-mapped
};

std::optional<IPBytes> ParseIP(std::string_view text) {
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  IPBytes ip;
  if (a.is_v4()) {
    auto v4 = a.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), ip.b.begin());
    ip.len = 4;
    return ip;
  }
  auto v6 = a.to_v6();
  auto bytes = v6.to_bytes();
  if (v6.is_v4_mapped()) {
    std::copy(bytes.begin() + 12, bytes.end(), ip.b.begin());
    ip.len = 4;
    ip.mapped = true;
    return ip;
  }
  std::copy(bytes.begin(), bytes.end(), ip.b.begin());
  ip.len = 16;
  return ip;
}

// Whether `entry` (an address or a CIDR network) covers `visitor`.
bool Covers(std::string_view entry, const IPBytes& visitor) {
  const size_t slash = entry.find('/');
  auto base = ParseIP(entry.substr(0, slash));
  if (!base) return false;
  if (slash == std::string_view::npos) {
    return base->len == visitor.len && std::equal(visitor.b.begin(), visitor.b.begin() + visitor.len, base->b.begin());
  }
  int prefix = 0;
  for (char c : entry.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    prefix = prefix * 10 + (c - '0');
    if (prefix > 128) return false;
  }
  const bool written6 = base->len == 16 || base->mapped;
  if (prefix > (written6 ? 128 : 32)) return false;
  // The mask over the written family; an IPv4-mapped network uses its last 4 bytes.
  std::array<uint8_t, 16> mask{};
  for (int i = 0; i < (written6 ? 16 : 4); ++i) {
    const int bits = std::clamp(prefix - 8 * i, 0, 8);
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
  }
  const uint8_t* m = (written6 && base->len == 4) ? mask.data() + 12 : mask.data();
  if (base->len != visitor.len) return false;
  for (size_t i = 0; i < visitor.len; ++i) {
    if ((visitor.b[i] & m[i]) != (base->b[i] & m[i])) return false;
  }
  return true;
}

}  // namespace

std::string normalizeIP(std::string_view text) {
  text = TrimSpace(text);
  if (auto split = SplitHostPort(text)) return split->host;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

bool MatchesBlacklist(const std::string& address, const std::vector<std::string>& entries) {
  auto visitor = ParseIP(address);
  if (!visitor) return false;
  for (const auto& entry : entries) {
    if (Covers(entry, *visitor)) return true;
  }
  return false;
}

bool Service::IsBlocked(const std::string& address) {
  const std::string ip = normalizeIP(address);
  if (!ParseIP(ip)) return false;  // not an address: never refused, no lock taken
  std::lock_guard lock(mu_);
  return MatchesBlacklist(ip, cfg_.Blacklist);
}

Status Service::SetBlacklist(const std::vector<std::string>& list) {
  std::lock_guard lock(mu_);
  config::Config next = cfg_;
  next.Blacklist.clear();
  for (const auto& raw : list) {
    std::string entry(TrimSpace(raw));
    if (std::find(next.Blacklist.begin(), next.Blacklist.end(), entry) == next.Blacklist.end()) {
      next.Blacklist.push_back(std::move(entry));
    }
  }
  if (Status s = saveLocked(next); !s) return s;
  cfg_ = std::move(next);
  return {};
}

}  // namespace lunvar::client
