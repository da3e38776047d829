#include "config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>

#include <boost/system/error_code.hpp>

#include "common/build_settings.hpp"
#include "common/hostport.hpp"
#include "common/proxy_url.hpp"
#include "common/strings.hpp"
#include "config/json.hpp"
#include "config/token.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::config {
namespace fs = std::filesystem;
namespace vault = lunvar::platform::vault;

namespace {

constexpr std::string_view kThemes = "|blue|purple|green|light|dark|";
constexpr std::string_view kDefaultPort = "5432";

Error SystemError(std::string prefix, int err) {
  return Error::Wrap(std::move(prefix), Error::FromCode(boost::system::error_code(
                                            err, boost::system::system_category())));
}

std::string HostPort(std::string_view host, std::string_view port) {
  std::string out;
  const bool bracket = host.find(':') != std::string_view::npos && !host.starts_with('[');
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  out += port;
  return out;
}

std::optional<fs::path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;  // the XDG rule: relative paths are ignored
  return p;
}

// A decimal integer from 1 to 65535, digits only.
bool ValidPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned long v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) return false;
  }
  return v >= 1;
}

bool ValidAddress(std::string_view address) {
  auto split = SplitHostPort(address);
  return split && ValidPort(split->port) && !TrimSpace(split->host).empty();
}

// A bare address: inet_pton rejects blanks, zones and IPv4 parts with leading zeros.
bool ParseAddress(const std::string& text, int& family) {
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

Status MakeDirectories(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return SystemError("无法创建配置目录 " + current.string() + ": ", err);
  }
  return {};
}

Status WriteFile(const fs::path& path, std::string_view data) {
  const std::string where = "无法写入配置文件 " + path.string() + ": ";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError(where, errno);
  int err = 0;
  // An older temporary file may carry other bits: 0600 whatever umask or history.
  if (::fchmod(fd, 0600) != 0) err = errno;
  const char* p = data.data();
  size_t left = data.size();
  while (err == 0 && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return SystemError(where, err);
  return {};
}

// Reads the whole file. nullopt: it does not exist.
Result<std::optional<std::string>> ReadFile(const fs::path& path) {
  const std::string where = "无法读取配置文件 " + path.string() + ": ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return SystemError(where, errno);
  }
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return SystemError(where, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

}  // namespace

std::string detail::RecoverToken(std::string& token) {
  if (!vault::IsProtected(token)) return {};
  auto plain = vault::Unprotect(token);
  if (plain) {
    token = std::move(*plain);
    return {};
  }
  token.clear();
  return std::string(kTokenLostNotice) + "（" + plain.error().text() + "）";
}

std::string NewClientID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    id += digits[b >> 4];
    id += digits[b & 15];
  }
  return id;
}

Config Default() {
  Config cfg;
  cfg.ClientID = NewClientID();
  cfg.Servers = {
      {"novip", "注册版", HostPort(build::ServerHostNovip, kDefaultPort)},
      {"vip1", "VIP 1", HostPort(build::ServerHostVip1, kDefaultPort)},
      {"vip2", "VIP 2", HostPort(build::ServerHostVip2, kDefaultPort)},
      {"vip3", "VIP 3", HostPort(build::ServerHostVip3, kDefaultPort)},
  };
  return cfg;
}

Result<fs::path> Path() {
  fs::path base;
  if (auto xdg = AbsoluteEnv("XDG_CONFIG_HOME")) {
    base = *xdg;
  } else if (auto home = AbsoluteEnv("HOME")) {
    base = *home / ".config";
  } else {
    return Error("无法确定用户配置目录: XDG_CONFIG_HOME 与 HOME 均未设置为绝对路径");
  }
  return base / "LunvarDesk" / "config.json";
}

Loaded Load(const fs::path& path) {
  Loaded out{Default(), {}, {}};
  auto data = ReadFile(path);
  if (!data) {
    out.status = data.error();
    return out;
  }
  if (!data->has_value()) return out;  // no file: the defaults, nothing written

  auto parsed = ParseJSON(**data);
  Status decoded = parsed ? Decode(*parsed, out.config) : Status(parsed.error());
  if (!decoded) {
    out.status = Error::Wrap("配置文件解析失败: ", decoded.error());
    return out;
  }
  out.notice = detail::RecoverToken(out.config.Token);
  if (out.config.ClientID.empty()) out.config.ClientID = NewClientID();
  out.status = Validate(out.config);
  return out;
}

Status Validate(const Config& cfg) {
  if (cfg.Servers.empty()) return Error("至少配置一个服务器");
  for (size_t i = 0; i < cfg.Servers.size(); ++i) {
    const Server& s = cfg.Servers[i];
    bool duplicate = s.ID.empty();
    for (size_t j = 0; j < i && !duplicate; ++j) duplicate = cfg.Servers[j].ID == s.ID;
    if (duplicate) return Error("服务器标识为空或重复");
    if (!ValidAddress(s.Address)) return Error("服务器地址必须为 host:port: " + s.Name);
  }
  for (const auto& entry : cfg.Blacklist) {
    if (!ValidIP(entry)) return Error("IP 或 CIDR 格式错误: " + entry);
  }
  if (kThemes.find("|" + cfg.Theme + "|") == std::string_view::npos) return Error("未知主题");
  return ValidateProxySetting(cfg.Proxy);
}

bool ValidIP(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  int family = 0;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ParseAddress(std::string(text), family);
  if (!ParseAddress(std::string(text.substr(0, slash)), family)) return false;
  // The prefix length: decimal digits, no sign, no leading zero, within the family's size.
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (family == AF_INET ? 32 : 128);
}

Status Save(const fs::path& path, const Config& cfg) {
  if (Status s = Validate(cfg); !s) return s;
  Config stored = cfg;
  if (!stored.Token.empty()) {
    auto protectedToken = vault::Protect(stored.Token);
    if (!protectedToken) return Error::Wrap("无法加密保存 Token: ", protectedToken.error());
    stored.Token = std::move(*protectedToken);
  }
  const std::string text = EncodeIndented(stored);

  if (path.has_parent_path()) {
    if (Status s = MakeDirectories(path.parent_path()); !s) return s;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  if (Status s = WriteFile(tmp, text); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("无法替换配置文件 " + path.string() + ": ", err);
  }
  // Make the rename itself durable; a failure here changes nothing for readers.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace lunvar::config
