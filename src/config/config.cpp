#include "config/config.hpp"

#include <openssl/rand.h>

#include <ctime>
#include <optional>
#include <random>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/system/error_code.hpp>

#include "common/build_settings.hpp"
#include "common/hostport.hpp"
#include "common/proxy_url.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"
#include "config/json.hpp"
#include "config/token.hpp"
#include "platform/files/files.hpp"
#include "platform/time/local_time.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::config {
namespace fs = std::filesystem;
namespace vault = lunvar::platform::vault;
namespace files = lunvar::platform::files;

namespace {

constexpr std::string_view kThemes = "|blue|purple|green|light|dark|";
constexpr std::string_view kDefaultPort = "5432";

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

// A bare address and the bits it has: Asio parses with the system's parser,
// which rejects blanks; zones are refused here. An IPv4 address must read
// back as it was written (four decimal parts, no leading zeros): the Windows
// parser also takes shorter forms such as "192.0.2".
bool ParseAddress(const std::string& text, unsigned& bits) {
  if (text.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  const auto v4 = boost::asio::ip::make_address_v4(text, ec);
  if (!ec && v4.to_string() == text) {
    bits = 32;
    return true;
  }
  ec.clear();
  boost::asio::ip::make_address_v6(text, ec);
  if (!ec) {
    bits = 128;
    return true;
  }
  return false;
}

// The configuration file at most: the import's limit too.
constexpr size_t kMaxFileBytes = 1u << 20;

// Reads the file. nullopt: it does not exist. Only a regular file of at most
// kMaxFileBytes is read.
Result<std::optional<std::string>> ReadConfigFile(const fs::path& path) {
  files::ReadFault fault{};
  auto data = files::ReadFile(path, kMaxFileBytes, &fault);
  if (data) return std::optional<std::string>(std::move(*data));
  if (fault == files::ReadFault::Missing) return std::optional<std::string>();
  return Error::Wrap("无法读取配置文件 " + path.string() + ": ", data.error());
}

// Decodes the file's text onto `cfg`.
Status DecodeFile(const std::string& text, Config& cfg) {
  auto parsed = ParseJSON(WithoutByteOrderMark(text));
  Status decoded = parsed ? Decode(*parsed, cfg) : Status(parsed.error());
  if (!decoded) return Error::Wrap("配置文件解析失败: ", decoded.error());
  return {};
}

// True when the file at `path` exists and would not load: then a save must
// not replace it before keeping it.
bool ExistsUnloadable(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return false;  // not a file: the replace reports it
  auto data = ReadConfigFile(path);
  if (!data) return true;
  if (!data->has_value()) return false;
  Config probe = Default();
  return !DecodeFile(**data, probe) || !Validate(probe);
}

// "<path>.unreadable-<local time>" that does not exist yet.
fs::path UnreadableName(const fs::path& path) {
  const auto local = platform::time::ToLocal(std::time(nullptr));
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local.fields);
  fs::path base = path;
  base += std::string(".unreadable-") + stamp;
  fs::path name = base;
  std::error_code ec;
  for (int i = 2; fs::symlink_status(name, ec).type() != fs::file_type::not_found; ++i) {
    name = base;
    name += "-" + std::to_string(i);
  }
  return name;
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
  return HexLower(bytes, sizeof bytes);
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
  auto base = files::UserFolder(files::Folder::Configuration);
  if (!base) return Error::Wrap("无法确定用户配置目录: ", base.error());
  return *base / "LunvarDesk" / "config.json";
}

Loaded Load(const fs::path& path) {
  Loaded out{Default(), {}, {}};
  auto data = ReadConfigFile(path);
  if (!data) {
    out.status = data.error();
    return out;
  }
  if (!data->has_value()) return out;  // no file: the defaults, nothing written

  out.status = DecodeFile(**data, out.config);
  if (!out.status) return out;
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
  unsigned maxBits = 0;
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ParseAddress(std::string(text), maxBits);
  if (!ParseAddress(std::string(text.substr(0, slash)), maxBits)) return false;
  // The prefix length: decimal digits, no sign, no leading zero, within the family's size.
  const std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= static_cast<int>(maxBits);
}

Status Save(const fs::path& path, const Config& cfg, std::string* notice) {
  if (notice != nullptr) notice->clear();
  if (Status s = Validate(cfg); !s) return s;
  Config stored = cfg;
  if (!stored.Token.empty()) {
    auto protectedToken = vault::Protect(stored.Token);
    if (!protectedToken) return Error::Wrap("无法加密保存 Token: ", protectedToken.error());
    stored.Token = std::move(*protectedToken);
  }
  const std::string text = EncodeIndented(stored);

  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (Status s = files::MakePrivateFolder(dir); !s)
    return Error::Wrap("无法创建配置目录 ", s.error());
  // One save at a time, across processes too: each writes a temporary file of
  // its own and renames it, in turn.
  auto lock = files::FileLock::Beside(path);
  if (!lock) return Error::Wrap("无法锁定配置文件: ", lock.error());
  // What killed saves left: their temporary files, and the fixed name that
  // earlier versions wrote through.
  files::RemoveStaleTemporaries(path);
  std::error_code ec;
  fs::remove(fs::path(path) += ".tmp", ec);
  // A file that did not load holds the user's servers and token: it is kept
  // beside itself, never replaced unseen.
  if (ExistsUnloadable(path)) {
    const fs::path kept = UnreadableName(path);
    if (Status s = files::Rename(path, kept); !s)
      return Error::Wrap("无法保留未能加载的配置文件 " + path.string() + ": ", s.error());
    if (notice != nullptr) {
      *notice =
          "原配置文件未能加载，已保留为 " + kept.string() + "；新的设置已写入 " + path.string();
    }
  }
  if (Status s = files::ReplaceFile(path, text); !s)
    return Error::Wrap("无法写入配置文件 " + path.string() + ": ", s.error());
  return {};
}

}  // namespace lunvar::config
