/*
 * Parses and checks proxy addresses, picks the proxy in effect and rewrites the password part of a
 * setting. ParseProxyURL stands behind both validation and choice: a non-empty setting wins,
 * otherwise the environment lookup is asked, and only then is a no_proxy list kept for AppliesTo
 * to test hosts against. Masking, restoring and stripping work on the general URL form instead, so
 * they also handle URLs that ParseProxyURL would refuse.
 */
#include "common/proxy_url.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/hostport.hpp"
#include "common/strings.hpp"

namespace lunvar {
namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

constexpr std::string_view kFormatError = "代理地址格式错误: ";
// SOCKS5 username/password authentication carries each in 1 to 255 bytes.
constexpr size_t kSocksCredentialMax = 255;

bool ValidPort(std::string_view port) {
  // At most five digits keep `v` below 100000, so it cannot overflow. Leading zeros pass: "00080"
  // counts as 80.
  if (port.empty() || port.size() > 5) return false;
  unsigned v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

std::optional<ip::address> AddressOf(std::string_view host) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

// One no_proxy entry against the host (lower case, without brackets).
bool EntryMatches(std::string entry, const std::string& host) {
  if (entry == "*") return true;
  if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  const auto address = AddressOf(host);
  if (entry.find('/') != std::string::npos) {
    if (!address) return false;
    boost::system::error_code ec;
    if (address->is_v4()) {
      auto net = ip::make_network_v4(entry, ec);
      if (ec) return false;
      return (address->to_v4().to_uint() & net.netmask().to_uint()) ==
             (net.address().to_uint() & net.netmask().to_uint());
    }
    auto net = ip::make_network_v6(entry, ec);
    if (ec) return false;
    const auto bytes = address->to_v6().to_bytes();
    const auto base = net.address().to_bytes();
    unsigned bits = net.prefix_length();
    // Compares whole bytes, then the leading bits of the next one. For /20, two bytes use mask
    // 0xFF; then `take` is 4, and 0xFF00 >> 4 = 0x0FF0 is cut to 0xF0. A /0 entry compares nothing
    // and matches.
    for (size_t i = 0; i < bytes.size() && bits > 0; ++i) {
      const unsigned take = bits >= 8 ? 8 : bits;
      const auto mask = static_cast<uint8_t>(0xFF00u >> take);
      if ((bytes[i] & mask) != (base[i] & mask)) return false;
      bits -= take;
    }
    return true;
  }
  // An IP host is settled here and never reaches the suffix rule below. Comparing parsed addresses
  // lets different spellings of one IPv6 address match.
  if (address) {
    const auto other = AddressOf(entry);
    return other && *other == *address;
  }
  if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
  if (entry.empty()) return false;
  // The character before the suffix must be a dot, so "example.com" covers "a.example.com" but not
  // "myexample.com". The size test comes first to keep that index from wrapping below zero.
  return host == entry ||
         (host.size() > entry.size() && host.ends_with(entry) &&
          host[host.size() - entry.size() - 1] == '.');
}

Result<ProxyURL> ParseOrPrefixed(std::string_view text, std::string_view prefix) {
  auto parsed = ParseProxyURL(text);
  if (!parsed) return Error(std::string(prefix) + parsed.error().text());
  return parsed;
}

}  // namespace

std::string ProxyURL::Address() const { return JoinHostPort(host, port); }

std::string ProxyURL::Display() const { return scheme + "://" + Address(); }

Result<ProxyURL> ParseProxyURL(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return Error("无法识别，应为 http://主机:端口 或 socks5://主机:端口");
  const urls::url_view& u = *parsed;
  ProxyURL out;
  out.scheme = ToLower(std::string(u.scheme()));
  if (out.scheme == "http") {
    out.kind = ProxyKind::HttpConnect;
  } else if (out.scheme == "socks5" || out.scheme == "socks5h") {
    out.kind = ProxyKind::Socks5;
  } else {
    return Error("仅支持 http://、socks5:// 与 socks5h://");
  }
  if (!u.has_authority()) return Error("缺少主机名");
  const std::string_view path = u.encoded_path();
  if ((!path.empty() && path != "/") || u.has_query() || u.has_fragment()) {
    return Error("不能包含路径、查询或片段");
  }
  out.host = u.host_address();
  // The host comes back percent-decoded, so an escape such as "%20" can turn into a blank; hosts
  // that are blank or have white space at either end are refused.
  if (TrimSpace(out.host).empty() || out.host != TrimSpace(out.host)) return Error("缺少主机名");
  out.port = std::string(u.port());
  if (!u.has_port() || !ValidPort(out.port)) return Error("端口必须为 1 到 65535 的整数");
  if (u.has_userinfo()) {
    out.user = u.user();
    out.password = u.password();
    if (out.user.empty()) return Error("用户名为空");
  }
  // A SOCKS5 address without a user passes, but one with a user needs a password as well. An HTTP
  // proxy may have a user and an empty password.
  if (out.kind == ProxyKind::Socks5 && !out.user.empty() &&
      (out.password.empty() || out.user.size() > kSocksCredentialMax ||
       out.password.size() > kSocksCredentialMax)) {
    return Error("SOCKS5 的用户名和密码须各为 1 到 255 字节");
  }
  return out;
}

Status ValidateProxySetting(std::string_view text) {
  if (text.empty()) return {};
  auto parsed = ParseProxyURL(text);
  if (!parsed) return Error(std::string(kFormatError) + parsed.error().text());
  // RestoreProxyPassword leaves the mask in place when the user differs from the stored one; such
  // a text is refused here instead of passing with the mask as its password.
  if (parsed->password == kMaskedPassword) {
    return Error(std::string(kFormatError) + "请重新输入代理密码");
  }
  return {};
}

bool NoProxyExcludes(std::string_view noProxy, std::string_view host) {
  const std::string target = ToLower(std::string(host));
  size_t start = 0;
  // Empty entries are skipped. For "a,b" the passes start at 0 and 2; the last one sets `end` to
  // 3, the size, and `start` to 4, which ends the loop.
  while (start <= noProxy.size()) {
    size_t end = noProxy.find(',', start);
    if (end == std::string_view::npos) end = noProxy.size();
    const std::string entry = ToLower(std::string(TrimSpace(noProxy.substr(start, end - start))));
    if (!entry.empty() && EntryMatches(entry, target)) return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> SystemEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool ProxyChoice::AppliesTo(std::string_view host) const {
  if (!proxy) return false;
  return !fromEnvironment || !NoProxyExcludes(noProxy, host);
}

std::string ProxyChoice::Display() const { return proxy ? proxy->Display() : std::string(); }

Result<ProxyChoice> ChooseProxy(std::string_view setting, const EnvLookup& env) {
  ProxyChoice choice;
  if (!setting.empty()) {
    auto parsed = ParseOrPrefixed(setting, kFormatError);
    if (!parsed) return parsed.error();
    choice.proxy = std::move(*parsed);
    return choice;
  }
  // An empty variable counts as unset and the next name is tried, but a malformed value ends the
  // search with an error, even if the other name holds a usable address.
  for (const char* name : {"all_proxy", "ALL_PROXY"}) {
    auto value = env(name);
    if (!value || value->empty()) continue;
    auto parsed = ParseOrPrefixed(*value, "环境变量 " + std::string(name) + " 的代理地址格式错误: ");
    if (!parsed) return parsed.error();
    choice.proxy = std::move(*parsed);
    choice.fromEnvironment = true;
    break;
  }
  // Read only for a proxy from the environment; an explicit setting has returned above, so
  // no_proxy never limits it.
  if (choice.fromEnvironment) {
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
      if (auto value = env(name); value && !value->empty()) {
        choice.noProxy = *value;
        break;
      }
    }
  }
  return choice;
}

std::string MaskProxyPassword(std::string_view setting) {
  auto parsed = urls::parse_uri(setting);
  if (!parsed || !parsed->has_password() || parsed->password().empty()) return std::string(setting);
  // The parse result is a read-only view into `setting`, so the change is made on an owning copy.
  urls::url u(*parsed);
  u.set_password(kMaskedPassword);
  return std::string(u.buffer());
}

std::string RestoreProxyPassword(std::string_view incoming, std::string_view stored) {
  auto in = urls::parse_uri(incoming);
  auto old = urls::parse_uri(stored);
  if (!in || !old || !in->has_password() || in->password() != kMaskedPassword) {
    return std::string(incoming);
  }
  if (!old->has_password() || in->user() != old->user()) return std::string(incoming);
  urls::url u(*in);
  // The password is decoded on reading and encoded again on writing, so reserved characters
  // survive: "p%40ss" is read as "p@ss" and stored as "p%40ss".
  u.set_password(old->password());
  return std::string(u.buffer());
}

std::string StripProxyPassword(std::string_view setting) {
  auto parsed = urls::parse_uri(setting);
  if (!parsed || !parsed->has_password()) return std::string(setting);
  urls::url u(*parsed);
  u.remove_password();
  return std::string(u.buffer());
}

}  // namespace lunvar
