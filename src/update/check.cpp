/*
 * Builds the version-check request, sends it and turns the answer into at most one package to
 * offer. `check` parses the client version, posts the JSON body, then passes the reply to
 * `DecodeCheckAnswer` and its packages to `SelectPackage`, which compares versions through
 * `parseVersion` and `IsNewer`. A stage that fails returns its error at once, so later stages work
 * on values the earlier ones accepted. No state is kept between calls apart from the constant
 * platform tables.
 */
#include "update/check.hpp"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <limits>

#include "common/build_settings.hpp"
#include "update/download.hpp"
#include "update/text.hpp"

namespace lunvar::update {
namespace {

namespace json = boost::json;

constexpr std::string_view CheckPath = "/prod-api/system/upgradeconfig/checkVersion";
constexpr std::string_view UndecodableText = "checkVersion 返回内容无法解析";

// A decimal integer with an optional sign, as the service's version fields are read.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, so the signed value cannot overflow. With 922337203685477580
    // held, a 7 gives the largest 64-bit value and passes, while an 8 is refused. The limit
    // applies to the magnitude, so the smallest negative 64-bit value is refused too.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::string:
      return "string";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
  }
  return "value";
}

Error TypeError(const json::value& v, std::string_view field, std::string_view type) {
  return Error("json: cannot unmarshal " + std::string(KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(type));
}

// A null succeeds without touching `out`, so the caller's default, or a value set by an earlier
// key, stays.
Status ReadString(const json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out = std::string(v.get_string());
  return {};
}

Status ReadInteger(const json::value& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The unsigned kind is accepted only where the cast keeps the value. Larger integers, and
  // doubles such as 200.0, end in the type error.
  if (v.is_uint64() &&
      v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return {};
  }
  return TypeError(v, field, "int");
}

Status ReadPackage(const json::value& v, std::string_view field, Package& p) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, field, "object");
  struct Field {
    std::string_view key;
    std::string Package::*member;
  };
  // Pointers to members let one loop fill the whole package; a further text field needs only a row
  // here.
  static const Field fields[] = {
      {"appId", &Package::AppID},      {"os", &Package::OS},
      {"arch", &Package::Arch},        {"version", &Package::Version},
      {"upgradeType", &Package::Mode}, {"pkgUrl", &Package::URL},
      {"pkgHash", &Package::Hash},
  };
  for (const auto& member : v.get_object()) {
    for (const Field& f : fields) {
      if (!EqualFold(member.key(), f.key)) continue;
      if (Status s = ReadString(member.value(), std::string(field) + "." + std::string(f.key),
                                p.*f.member);
          !s) {
        return s;
      }
    }
  }
  return {};
}

Status ReadData(const json::value& v, CheckAnswer& answer) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "data", "object");
  for (const auto& member : v.get_object()) {
    if (!EqualFold(member.key(), "packages")) continue;
    const json::value& list = member.value();
    if (list.is_null()) {
      answer.packages.clear();
      continue;
    }
    if (!list.is_array()) return TypeError(list, "data.packages", "array");
    // Every element starts as an empty package, so a second `packages` key in another letter case
    // replaces the earlier list instead of merging with it, and a null element stays empty.
    answer.packages.assign(list.get_array().size(), Package{});
    for (std::size_t i = 0; i < list.get_array().size(); ++i) {
      if (Status s = ReadPackage(list.get_array()[i], "data.packages", answer.packages[i]); !s) {
        return s;
      }
    }
  }
  return {};
}

// The first difference among the three leading fields decides, compared as numbers: 1.10.0 beats
// 1.9.9. A package's absent third field is -1, so 1.2 is not newer than a client at 1.2.0.
bool IsNewer(const ClientVersion& client, const ParsedVersion& package) {
  for (int i = 0; i < 3; ++i) {
    if (package.fields[i] != client.fields[i]) return package.fields[i] > client.fields[i];
  }
  // A pre-release client takes a package with the same three numbers whatever its fourth field:
  // 1.4.0-beta is offered 1.4.0.
  if (client.prerelease) return true;
  // An absent fourth field is 0 for the client but -1 for the package, so 1.2.3 is not offered
  // 1.2.3 again, yet is offered 1.2.3.1.
  return client.fields[3] < package.fields[3];
}

std::string_view OrDefault(std::string_view v, std::string_view fallback) {
  return v.empty() ? fallback : v;
}

}  // namespace

std::string BusinessError::Text() const {
  return "checkVersion 接口返回 " + std::to_string(Code) + "：" + Message +
         "（请检查 Token 是否正确）";
}

// Fields are collected in a local array and copied only at the end, so on failure `ok` is false
// and the result's fields are all still -1.
ParsedVersion parseVersion(std::string_view text) {
  ParsedVersion out;
  std::size_t count = 0;
  std::array<int, 4> fields{-1, -1, -1, -1};
  for (std::size_t start = 0;;) {
    std::size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // This also catches a trailing dot after four fields: "1.2.3.4." has an empty fifth part.
    if (count == 4) return out;  // a fifth field
    auto value = ParseInteger(TrimSpace(part));
    // The upper bound keeps the cast below lossless. An empty part, as in "1..2", has no value and
    // fails here.
    if (!value || *value < 0 || *value > std::numeric_limits<std::int32_t>::max()) return out;
    fields[count++] = static_cast<int>(*value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count < 2) return out;
  out.ok = true;
  out.fields = fields;
  return out;
}

Mode NormalizeMode(std::string_view upgradeType) {
  Mode mode = AsciiLower(upgradeType);
  // Unknown words and an empty value fall back to manual, so only an explicit word selects one of
  // the other two modes.
  if (mode != ModeNever && mode != ModeAuto) mode = ModeManual;
  return mode;
}

const Platform& BuildPlatform() {
#if defined(_WIN32)
  return WindowsPlatform();
#else
#if defined(__x86_64__) || defined(_M_X64)
  static const Platform platform{"linux", "amd64", {"x64", "amd64", "x86_64"}, ".deb", true};
#elif defined(__aarch64__)
  static const Platform platform{"linux", "arm64", {"arm64", "aarch64"}, ".deb", true};
#else
  // No packages are published for other processors: nothing is ever offered.
  static const Platform platform{"linux", "unknown", {}, ".deb", true};
#endif
  return platform;
#endif
}

const Platform& WindowsPlatform() {
  static const Platform platform{"windows", "amd64", {"x64", "amd64", "x86_64"}, ".exe", false};
  return platform;
}

Result<ClientVersion> ParseClientVersion(std::string_view version) {
  // "1.4.2-beta.1+77" leaves "1.4.2"; with the suffix still attached, its fields would not parse
  // as numbers.
  const std::string_view core = version.substr(0, version.find_first_of("-+"));
  const ParsedVersion parsed = parseVersion(core);
  // `parseVersion` accepts two fields, but the client needs a third because `appVersion` prints
  // it.
  if (!parsed.ok || parsed.fields[2] < 0) {
    return Error("无法识别当前客户端版本 " + Quote(version));
  }
  ClientVersion client;
  client.fields = parsed.fields;
  if (client.fields[3] < 0) client.fields[3] = 0;
  // The dash counts only ahead of the plus: "1.4.2-rc+7" is a pre-release, "1.4.2+a-b" is not.
  client.prerelease = version.substr(0, version.find('+')).find('-') != std::string_view::npos;
  client.appVersion = std::to_string(client.fields[0]) + "." + std::to_string(client.fields[1]) +
                      "." + std::to_string(client.fields[2]);
  return client;
}

std::string CheckRequestBody(std::string_view appID, std::string_view appVersion,
                             const Platform& platform, std::string_view token) {
  // A `json::object` keeps insertion order, so the order of these assignments is the key order in
  // the serialized body.
  json::object tags;
  tags["arch"] = platform.arch;
  tags["os"] = platform.os;
  json::object body;
  body["app_id"] = appID;
  body["app_version"] = appVersion;
  body["tags"] = std::move(tags);
  body["user_id"] = TrimSpace(token);
  return json::serialize(body);
}

Result<CheckAnswer> DecodeCheckAnswer(std::string_view body) {
  const std::string prefix = std::string(UndecodableText) + ": ";
  boost::system::error_code ec;
  json::value root = json::parse(body, ec);
  if (ec) return Error::Wrap(prefix, Error("json: " + ec.message()));
  if (root.is_null()) return Error(std::string(UndecodableText));
  if (!root.is_object()) return Error::Wrap(prefix, TypeError(root, "(root)", "object"));
  CheckAnswer answer;
  for (const auto& member : root.get_object()) {
    Status s;
    if (EqualFold(member.key(), "code")) {
      s = ReadInteger(member.value(), "code", answer.code);
    } else if (EqualFold(member.key(), "msg")) {
      s = ReadString(member.value(), "msg", answer.msg);
    } else if (EqualFold(member.key(), "data")) {
      s = ReadData(member.value(), answer);
    }
    if (!s) return Error::Wrap(prefix, s.error());
  }
  return answer;
}

// The order of the list matters: with a client at 1.2.0, a first match at 1.1.0 hides a later one
// at 1.3.0.
Result<std::optional<Package>> SelectPackage(const std::vector<Package>& packages,
                                             const ClientVersion& client, const Platform& platform,
                                             std::string_view appID) {
  for (const Package& p : packages) {
    const std::string arch = AsciiLower(p.Arch);
    const bool candidate = EqualFold(p.OS, platform.os) &&
                           std::find(platform.archNames.begin(), platform.archNames.end(), arch) !=
                               platform.archNames.end() &&
                           (!platform.addressNamesPackage ||
                            PackageFileName(p.URL, platform.packageExtension).has_value());
    if (!candidate) continue;
    // Checked after the platform match, so another client's package for a different platform is
    // skipped and does not raise this error. An empty id is accepted.
    if (!p.AppID.empty() && p.AppID != appID) {
      return Error("checkVersion 返回了其他客户端的安装包");
    }
    const ParsedVersion version = parseVersion(p.Version);
    // A version that cannot be parsed counts like one that is not newer: no offer and no error.
    if (!version.ok || !IsNewer(client, version)) return std::optional<Package>();
    Package offer = p;
    offer.Mode = NormalizeMode(p.Mode);
    return std::optional<Package>(std::move(offer));
  }
  return std::optional<Package>();
}

Status VersionRedirectPolicy(std::string_view target, const std::vector<std::string>& via) {
  switch (http::CheckRedirect(target, via)) {
    case http::RedirectFault::None:
      return {};
    case http::RedirectFault::Downgrade:
      return Error("检查更新不能从 HTTPS 重定向到 HTTP");
    default:
      return Error("检查更新的重定向无效");
  }
}

http::Client newVersionClient(const Timings& timings) {
  return http::Client({.timeout = timings.httpRequest,
                       .redirects = http::Redirects::Policy,
                       .redirectPolicy = VersionRedirectPolicy});
}

Result<std::optional<Package>> check(const CancelToken& cancel, const http::Client& client,
                                     std::string_view token, std::string_view clientVersion,
                                     const CheckSettings& settings) {
  // Tested before the version is parsed, so a blank token gives no error even when the client
  // version is unreadable.
  if (TrimSpace(token).empty()) return std::optional<Package>();
  auto version = ParseClientVersion(clientVersion);
  if (!version) return version.error();

  const Platform& platform = settings.platform != nullptr ? *settings.platform : BuildPlatform();
  const std::string_view appID = OrDefault(settings.appID, build::AppID);
  const std::string base = settings.baseURL.empty() ? http::ApiBaseURL() : settings.baseURL;
  // The name `user_id` is used twice with different values: the header carries the update key, the
  // body the user's token.
  http::Request request{
      .method = "POST",
      .url = base + std::string(CheckPath),
      .headers = {{"Content-Type", "application/json; charset=utf-8"},
                  {"user_id", std::string(OrDefault(settings.updateKey, build::UpdateKey))}},
      .body = CheckRequestBody(appID, version->appVersion, platform, token)};
  auto response = client.Perform(request, cancel);
  if (!response) return response.error();
  if (response->status < 200 || response->status > 299) {
    return Error("checkVersion 返回 HTTP " + std::to_string(response->status));
  }
  auto answer = DecodeCheckAnswer(response->body);
  if (!answer) return answer.error();
  // A missing or null `code` keeps its default of 0 and therefore ends here as a business error.
  if (answer->code != 200) return BusinessError{answer->code, answer->msg}.ToError();
  return SelectPackage(answer->packages, *version, platform, appID);
}

}  // namespace lunvar::update
