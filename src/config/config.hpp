// The settings record, its defaults, validation and the atomic file write
// The functions keep no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "config/server.hpp"

namespace lunvar::config {

// The persisted settings. Fields in the order of the JSON keys.
struct Config {
  std::string Token;                     // "token": plain in memory; protected in the file
  std::string ClientID;                  // "clientId": 32 lowercase hex characters
  bool AutoReconnect = true;             // "autoReconnect"
  std::vector<std::string> AutoConnect;  // "autoConnect": server ids connected at start
  std::string Theme = "blue";            // "theme": blue, purple, green, light or dark
  std::string Accent = "blue";           // "accent": not checked
  std::string LogLevel = "info";         // "logLevel": stored as it is
  bool Autostart = false;                // "autostart"
  std::string Proxy;                     // "proxy": "" or http:// / socks5:// / socks5h:// address
  std::vector<Server> Servers;           // "servers": display order
  std::vector<std::string> Blacklist;    // "blacklist": addresses and CIDR networks
  bool Notifications = true;             // "notifications": desktop notifications; absent: true

  bool operator==(const Config&) const = default;
};

// The id and name of the server that an import adds for an unknown address.
inline constexpr std::string_view kCustomServerID = "custom";
inline constexpr std::string_view kCustomServerName = "自定义服务器";

// Start of the notice that Load (and ParseImport) give when the file's
// protected token cannot be recovered for this user on this machine; the
// vault's reason follows in full-width parentheses.
inline constexpr std::string_view kTokenLostNotice =
    "已保存的 Token 无法在本机解密，请重新输入 Token";

// 16 random bytes as 32 lowercase hex characters. A failure of the system's
// random source is not reported (another source is used instead).
std::string NewClientID();

// The defaults with the four built-in servers (hosts from the build settings,
// port 5432) and a freshly generated ClientID: every call draws a new one.
Config Default();

// The user's configuration folder (platform::files::UserFolder), then
// "LunvarDesk/config.json". An error when there is no such folder.
Result<std::filesystem::path> Path();

// What Load gives back.
// - status not ok: a read error, "配置文件解析失败: ..." (the decoder's error is
//   its cause) or a validation message; the caller uses fresh defaults.
// - config: the decoded configuration (meaningful when status is ok; on an
//   error it holds whatever was decoded so far).
// - notice: empty, or a text for the log when the protected token of the file
//   could not be recovered (kTokenLostNotice + the reason). The token then
//   loads empty and everything else loads as usual; status stays ok when the
//   rest validates.
struct Loaded {
  Config config;
  Status status;
  std::string notice;
};

// Reads `path` onto Default(). A missing file gives the defaults, no error and
// writes nothing. Only a regular file of at most 1 MiB is read; anything else
// is an error that names it. A plain token is taken as it is; a protected one
// is recovered.
Loaded Load(const std::filesystem::path& path);

// The validation rules in order; the first failure is returned.
Status Validate(const Config& cfg);

// An IPv4 or IPv6 address (no zone), or a CIDR network such as 192.0.2.0/24 or
// 2001:db8::/32. No trimming: surrounding blanks make it invalid.
bool ValidIP(std::string_view text);

// Validates, then writes `cfg` (token protected) through a temporary file of
// a unique name and a rename: folders created with 0700 (the file's own
// folder tightened to 0700), the file 0600, two-space indentation, keys in
// field order, no trailing newline. Saves to one path are serialised across
// processes by the lock file `path`+".lock". An existing file that would not
// load is first kept as `path`+".unreadable-<time>"; `notice`, when given,
// then receives a text for the log saying so (else it is cleared). On any
// error the previous file is left as it was.
Status Save(const std::filesystem::path& path, const Config& cfg, std::string* notice = nullptr);

// The import: recognises a full configuration (JSON object with "servers"), an
// older client's JSON (clientKey, serverAddr, autoReconnect) or YAML
// (server_addr, auth_token) and merges it into a copy of `current`, keeping
// current's ClientID and Autostart; the result is validated. Pure: stores
// nothing. When `notice` is given it receives the Load-style notice if a
// protected token in a full configuration cannot be recovered (the token is
// then empty); otherwise it is cleared.
Result<Config> ParseImport(std::string_view data, const Config& current,
                           std::string* notice = nullptr);

}  // namespace lunvar::config
