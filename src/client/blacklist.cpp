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
  // Only the first `len` bytes are compared; the rest stay zero.
  std::array<uint8_t, 16> b{};
  size_t len = 0;
  bool mapped = false;  // written as IPv6 but IPv4-mapped
};

std::optional<IPBytes> ParseIP(std::string_view text) {
  // Text with a zone, such as "fe80::1%eth0", yields nothing, and so does empty text.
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

// `entry` (an address or a CIDR network) as a masked base, or nothing.
std::optional<BlacklistRules::Rule> ParseRule(std::string_view entry) {
  const size_t slash = entry.find('/');
  auto base = ParseIP(entry.substr(0, slash));
  if (!base) return std::nullopt;
  BlacklistRules::Rule rule;
  rule.len = base->len;
  // A bare address gets a mask of ones over its whole length, so it covers only itself.
  if (slash == std::string_view::npos) {
    rule.base = base->b;
    std::fill(rule.mask.begin(), rule.mask.begin() + rule.len, 0xFF);
    return rule;
  }
  int prefix = 0;
  const std::string_view digits = entry.substr(slash + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    prefix = prefix * 10 + (c - '0');
    // Tested after each digit, so a long run of digits is refused before `prefix` can overflow.
    if (prefix > 128) return std::nullopt;
  }
  const bool written6 = base->len == 16 || base->mapped;
  if (prefix > (written6 ? 128 : 32)) return std::nullopt;
  // The mask over the written family; an IPv4-mapped network uses its last 4 bytes.
  std::array<uint8_t, 16> mask{};
  // Each byte takes up to eight of the bits still left. For /20 over IPv4 `bits` is 8, 8, 4, 0,
  // and the mask becomes FF FF F0 00.
  for (int i = 0; i < (written6 ? 16 : 4); ++i) {
    const int bits = std::clamp(prefix - 8 * i, 0, 8);
    mask[i] = static_cast<uint8_t>(0xFF00 >> bits);
  }
  const uint8_t* m = (written6 && base->len == 4) ? mask.data() + 12 : mask.data();
  for (size_t i = 0; i < rule.len; ++i) {
    rule.mask[i] = m[i];
    rule.base[i] = base->b[i] & m[i];
  }
  return rule;
}

bool Covers(const BlacklistRules::Rule& rule, const IPBytes& visitor) {
  if (rule.len != visitor.len) return false;
  for (size_t i = 0; i < visitor.len; ++i) {
    if ((visitor.b[i] & rule.mask[i]) != rule.base[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalizeIP(std::string_view text) {
  text = TrimSpace(text);
  // A successful split gives the host without its port. Other text loses only the brackets at its
  // two ends.
  if (auto split = SplitHostPort(text)) return split->host;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  return std::string(text);
}

// Parses `entries` anew on each call; repeated tests are cheaper on a kept BlacklistRules.
bool MatchesBlacklist(const std::string& address, const std::vector<std::string>& entries) {
  return BlacklistRules(entries).Blocks(address);
}

BlacklistRules::BlacklistRules(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    if (auto rule = ParseRule(entry)) rules_.push_back(*rule);
  }
}

bool BlacklistRules::Blocks(std::string_view address) const {
  if (rules_.empty()) return false;
  auto visitor = ParseIP(normalizeIP(address));
  // Text that is not an address matches no rule.
  if (!visitor) return false;
  for (const auto& rule : rules_) {
    if (Covers(rule, *visitor)) return true;
  }
  return false;
}

// Per chunk: one atomic load, and the published rules only when they changed.
bool Service::IsBlocked(const std::string& address) {
  // One slot per thread. The key includes uid_ as well as the version, since each service counts
  // its own versions.
  thread_local struct {
    uint64_t service = 0, version = 0;
    std::shared_ptr<const BlacklistRules> rules;
  } cache;
  // Read before the rules. Publishing between the two loads then pairs newer rules with an older
  // version, which costs one more reload on the next call but never keeps old rules under a new
  // version.
  const uint64_t version = rulesVersion_.load(std::memory_order_acquire);
  if (cache.service != uid_ || cache.version != version || !cache.rules) {
    cache.rules = rules_.load(std::memory_order_acquire);
    cache.service = uid_;
    cache.version = version;
  }
  return cache.rules->Blocks(address);
}

// Call with mu_ held. The rules are stored before the version is raised, so a thread that sees the
// new version also finds the new rules.
void Service::publishRulesLocked() {
  rules_.store(std::make_shared<const BlacklistRules>(cfg_.Blacklist), std::memory_order_release);
  rulesVersion_.fetch_add(1, std::memory_order_acq_rel);
}

Status Service::SetBlacklist(const std::vector<std::string>& list) {
  std::lock_guard save(save_);
  config::Config next = Config();
  next.Blacklist.clear();
  for (const auto& raw : list) {
    std::string entry(TrimSpace(raw));
    if (std::find(next.Blacklist.begin(), next.Blacklist.end(), entry) == next.Blacklist.end()) {
      next.Blacklist.push_back(std::move(entry));
    }
  }
  // Written outside the service lock; save_ keeps every write in order and
  // nothing else changes the configuration meanwhile.
  if (Status s = saveFile(next); !s) return s;
  // Reached only after a successful write, so a failed one leaves the live list and the published
  // rules as they were.
  std::lock_guard lock(mu_);
  const std::vector<std::string> before = std::move(cfg_.Blacklist);
  cfg_.Blacklist = std::move(next.Blacklist);
  publishRulesLocked();
  logRuleChangeLocked(before, cfg_.Blacklist);
  return {};
}

void Service::logRuleChangeLocked(const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) {
  // Lists the entries of `from` that `in` lacks. Calling it both ways round gives the additions
  // and the removals.
  auto missing = [](const std::vector<std::string>& from, const std::vector<std::string>& in) {
    std::string joined;
    for (const auto& e : from) {
      if (std::find(in.begin(), in.end(), e) != in.end()) continue;
      joined += (joined.empty() ? "" : ", ") + e;
    }
    return joined;
  };
  const std::string added = missing(after, before), removed = missing(before, after);
  // A list that was only reordered writes no log line.
  if (added.empty() && removed.empty()) return;
  std::string text = "访问规则已更新";
  if (!added.empty()) text += "，新增: " + added;
  if (!removed.empty()) text += "，移除: " + removed;
  text += "（共 " + std::to_string(after.size()) + " 条）";
  logLocked("info", "system", text);
}

}  // namespace lunvar::client
