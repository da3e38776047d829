// The version check: asks the management service whether a newer installer
// package exists for this client and picks the one to install.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "http/client.hpp"

namespace lunvar::update {

// How an update is applied. After check: "auto", "manual" or "never".
using Mode = std::string;
inline constexpr std::string_view ModeAuto = "auto";
inline constexpr std::string_view ModeManual = "manual";
inline constexpr std::string_view ModeNever = "never";

// One package description from the service; every field as received except
// Mode, which check normalises.
struct Package {
  std::string AppID;    // "appId"; may be empty
  std::string OS;       // "os"
  std::string Arch;     // "arch"
  std::string Version;  // "version"
  update::Mode Mode;    // "upgradeType"
  std::string URL;      // "pkgUrl"
  std::string Hash;     // "pkgHash": SHA-256 of the installer, hexadecimal
};

// The service answered with a result code other than 200. As an Error it has
// ErrorKind::Business, which the update workflow looks for in the chain.
struct BusinessError {
  std::int64_t Code = 0;
  std::string Message;

  std::string Text() const;  // "checkVersion 接口返回 %d：%s（请检查 Token 是否正确）"
  Error ToError() const { return Error(Text(), ErrorKind::Business); }
};

// A dotted version of two to four fields; absent fields are -1.
struct ParsedVersion {
  bool ok = false;
  std::array<int, 4> fields{-1, -1, -1, -1};
};
ParsedVersion parseVersion(std::string_view text);

// "any letter case" words the service may send, as one of the three modes.
Mode NormalizeMode(std::string_view upgradeType);

// The platform values of a build: the request's "tags" and the packages it accepts.
struct Platform {
  std::string_view os;                      // "tags"."os"; a package's OS, ignoring case
  std::string_view arch;                    // "tags"."arch"
  std::vector<std::string_view> archNames;  // a package's Arch, lower-cased, is one of these
  std::string_view packageExtension;        // the package type, kept in the downloaded name
  bool addressNamesPackage = false;         // a candidate's address must name such a file
};
// This build's platform, by the platform it is compiled for. On Linux x86_64:
// "linux" with "amd64" (x64, amd64, x86_64), packages whose address names a
// ".deb" file; on Windows the values of WindowsPlatform.
const Platform& BuildPlatform();
// The Windows x64 client's values: "windows" with "amd64" (x64, amd64,
// x86_64), any address, saved as ".exe".
const Platform& WindowsPlatform();

struct CheckSettings {
  std::string baseURL;                 // empty: http::ApiBaseURL()
  std::string_view appID;              // empty: build::AppID
  std::string_view updateKey;          // empty: build::UpdateKey
  const Platform* platform = nullptr;  // null: BuildPlatform()
};

// The client version as the check uses it.
struct ClientVersion {
  std::array<int, 4> fields{};  // the fourth is 0 when absent
  bool prerelease = false;      // a "-" before the first "+"
  std::string appVersion;       // "%d.%d.%d"
};
Result<ClientVersion> ParseClientVersion(std::string_view version);

// The request body, keys in the service's order.
std::string CheckRequestBody(std::string_view appID, std::string_view appVersion,
                             const Platform& platform, std::string_view token);

// The decoded answer of the service.
struct CheckAnswer {
  std::int64_t code = 0;
  std::string msg;
  std::vector<Package> packages;
};
// Keys are matched ignoring letter case, unknown keys ignored, null leaves a
// field empty; a wrong type is an error. Errors carry the final texts.
Result<CheckAnswer> DecodeCheckAnswer(std::string_view body);

// The package to offer from `packages`, or none: the first candidate for
// `platform` decides alone.
Result<std::optional<Package>> SelectPackage(const std::vector<Package>& packages,
                                             const ClientVersion& client, const Platform& platform,
                                             std::string_view appID);

// The version-check client's decision about one redirect: at most 10
// requests, to http or https only, never from https to http (the body
// carries the user's token; the client itself never re-sends it to another
// origin).
Status VersionRedirectPolicy(std::string_view target, const std::vector<std::string>& via);

// The version-check client: 30 s per request in all, VersionRedirectPolicy.
http::Client newVersionClient(const Timings& timings);

// Asks the service for a newer package. None without an error: nothing to
// offer (also for a blank token, which sends no request).
Result<std::optional<Package>> check(const CancelToken& cancel, const http::Client& client,
                                     std::string_view token, std::string_view clientVersion,
                                     const CheckSettings& settings = {});

}  // namespace lunvar::update
