// Proxy addresses: the `proxy` setting ("http://[user:password@]host:port",
// "socks5://…", "socks5h://…"), the all_proxy / no_proxy environment rule for
// tunnel connections, and the masked form the interface sees. Pure values:
// the environment comes in through a lookup function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar {

enum class ProxyKind { HttpConnect, Socks5 };

struct ProxyURL {
  ProxyKind kind = ProxyKind::HttpConnect;
  std::string scheme;    // "http", "socks5" or "socks5h", in lower case
  std::string host;      // without brackets
  std::string port;      // decimal, 1 to 65535
  std::string user;      // decoded; empty: no credentials
  std::string password;  // decoded

  // "scheme://host:port", without credentials: what the snapshot and the log show.
  std::string Display() const;
  // "host:port" (an IPv6 host in brackets).
  std::string Address() const;
};

// Parses a proxy address. The error text says what is wrong (in Chinese) and
// never contains the password.
Result<ProxyURL> ParseProxyURL(std::string_view text);

// The setting's rule: empty, or a proxy address that parses.
// "代理地址格式错误: <reason>".
Status ValidateProxySetting(std::string_view text);

// Whether a no_proxy list excludes `host`: comma-separated entries, "*" for
// every host, host names matching themselves and their subdomains (a leading
// dot is optional), IP addresses and CIDR networks matching the addresses
// they cover. Letter case and blanks around entries do not matter.
bool NoProxyExcludes(std::string_view noProxy, std::string_view host);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The process environment.
std::optional<std::string> SystemEnv(const char* name);

// The proxy in effect for tunnel connections.
struct ProxyChoice {
  std::optional<ProxyURL> proxy;  // none: connect directly
  bool fromEnvironment = false;   // all_proxy / ALL_PROXY; no_proxy then applies
  std::string noProxy;            // the no_proxy list when fromEnvironment

  // Whether connections to `host` go through the proxy.
  bool AppliesTo(std::string_view host) const;
  // Display() of the proxy, or "".
  std::string Display() const;
};

// The setting when it is not empty; else all_proxy (then ALL_PROXY) from
// `env`, with no_proxy (then NO_PROXY). An environment value that is not a
// usable proxy address is an error naming the variable.
Result<ProxyChoice> ChooseProxy(std::string_view setting, const EnvLookup& env = SystemEnv);

// The setting as the interface sees it: a password replaced by kMaskedPassword.
inline constexpr std::string_view kMaskedPassword = "******";
std::string MaskProxyPassword(std::string_view setting);
// The setting as saved: when `incoming` carries the masked password and the
// same user as `stored`, the stored password is put back.
std::string RestoreProxyPassword(std::string_view incoming, std::string_view stored);
// The setting without its password (for exported files).
std::string StripProxyPassword(std::string_view setting);

}  // namespace lunvar
