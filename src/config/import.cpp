// The import of configuration files into a preview configuration.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <optional>

#include <boost/json.hpp>

#include "common/utf8.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "config/token.hpp"

namespace lunvar::config {
namespace json = boost::json;

namespace {

// An imported address joins the servers: unchanged when some server has it,
// else it becomes the address of the "custom" server, which is added when
// missing.
void MergeAddress(Config& cfg, const std::string& address) {
  if (address.empty()) return;
  for (const auto& s : cfg.Servers) {
    if (s.Address == address) return;
  }
  for (auto& s : cfg.Servers) {
    if (s.ID == kCustomServerID) {
      s.Address = address;
      return;
    }
  }
  cfg.Servers.push_back(
      Server{std::string(kCustomServerID), std::string(kCustomServerName), address});
}

struct YamlPair {
  std::string serverAddr;
  std::string authToken;
};

// A YAML value read as a text: null is empty, a mapping or a list does not fit.
bool YamlText(const YAML::Node& v, std::string& out) {
  if (v.IsNull()) {
    out.clear();
    return true;
  }
  if (!v.IsScalar()) return false;
  out = v.Scalar();
  return true;
}

// The older client's YAML: a mapping (or an empty document) from which only
// server_addr and auth_token are read. nullopt: not of that shape. yaml-cpp
// throws on malformed input; nothing passes this boundary.
std::optional<YamlPair> DecodeYaml(std::string_view data) {
  try {
    const YAML::Node root = YAML::Load(std::string(data));
    YamlPair pair;
    if (root.IsNull()) return pair;
    if (!root.IsMap()) return std::nullopt;
    for (const auto& kv : root) {
      if (!kv.first.IsScalar()) continue;
      const std::string& key = kv.first.Scalar();
      if (key == "server_addr") {
        if (!YamlText(kv.second, pair.serverAddr)) return std::nullopt;
      } else if (key == "auth_token") {
        if (!YamlText(kv.second, pair.authToken)) return std::nullopt;
      }
    }
    return pair;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

struct OldJson {
  std::string clientKey;
  std::string serverAddr;
  std::optional<bool> autoReconnect;
};

Status DecodeOldJson(const json::object& o, OldJson& out) {
  for (const auto& [key, val] : o) {
    Status s;
    if (detail::KeyIs(key, "clientKey")) {
      s = detail::ReadString(val, "clientKey", out.clientKey);
    } else if (detail::KeyIs(key, "serverAddr")) {
      s = detail::ReadString(val, "serverAddr", out.serverAddr);
    } else if (detail::KeyIs(key, "autoReconnect")) {
      if (val.is_null()) {
        out.autoReconnect.reset();
      } else {
        bool b = false;
        s = detail::ReadBool(val, "autoReconnect", b);
        if (s) out.autoReconnect = b;
      }
    }
    if (!s) return s;
  }
  return {};
}

}  // namespace

Result<Config> ParseImport(std::string_view data, const Config& current, std::string* notice) {
  if (notice != nullptr) notice->clear();
  Config result = current;

  data = WithoutByteOrderMark(data);
  auto parsed = ParseJSON(data);
  if (!parsed || !parsed->is_object()) {
    auto pair = DecodeYaml(data);
    if (!pair) return Error("无法识别配置文件");
    if (pair->serverAddr.empty() && pair->authToken.empty()) {
      return Error("未找到 server_addr / auth_token");
    }
    // YAML takes bytes as they come; the configuration file is JSON, which
    // holds only UTF-8 (a stored invalid text would not load again).
    if (!ValidUTF8(pair->serverAddr)) return Error("server_addr 不是有效的 UTF-8 文本");
    if (!ValidUTF8(pair->authToken)) return Error("auth_token 不是有效的 UTF-8 文本");
    result.Token = pair->authToken;
    MergeAddress(result, pair->serverAddr);
  } else if (parsed->get_object().contains("servers")) {
    if (Status s = Decode(*parsed, result); !s) return s.error();
    std::string lost = detail::RecoverToken(result.Token);
    if (notice != nullptr) *notice = std::move(lost);
  } else {
    OldJson old;
    if (Status s = DecodeOldJson(parsed->get_object(), old); !s) return s.error();
    if (old.clientKey.empty() && old.serverAddr.empty()) return Error("无法识别 JSON 配置格式");
    result.Token = old.clientKey;
    MergeAddress(result, old.serverAddr);
    if (old.autoReconnect) result.AutoReconnect = *old.autoReconnect;
  }

  result.ClientID = current.ClientID;
  result.Autostart = current.Autostart;
  if (Status s = Validate(result); !s) return s.error();
  return result;
}

}  // namespace lunvar::config
