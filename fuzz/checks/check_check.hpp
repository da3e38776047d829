// The version-check answer: arbitrary bodies through the decoder and the
// package choice, and arbitrary texts as version numbers.
#pragma once

#include <string>
#include <string_view>

#include "update/check.hpp"

namespace lunvar::fuzz {

// A text the parser refuses passes; the rules apply only to accepted versions. A field of -1
// stands for an absent one.
inline std::string CheckVersionText(std::string_view text) {
  const update::ParsedVersion v = update::parseVersion(text);
  if (!v.ok) return {};
  int present = 0;
  for (int f : v.fields) {
    if (f < -1) return "a negative version field";
    present += f >= 0;
  }
  if (present < 2 || present > 4) return "a version with too few or too many fields";
  // The present fields must come first. With 1, -1, 3, -1 two are present, so the first two are
  // looked at and the -1 among them is reported.
  for (int i = 0; i < present; ++i) {
    if (v.fields[i] < 0) return "an absent field before a present one";
  }
  auto client = update::ParseClientVersion(text);
  if (client && client->appVersion.empty()) return "a client version without app_version";
  return {};
}

inline std::string CheckVersionAnswer(std::string_view body) {
  if (std::string p = CheckVersionText(body); !p.empty()) return p;
  auto answer = update::DecodeCheckAnswer(body);
  if (!answer) {
    // rfind with position 0 tests only the start of the text, so details may follow the fixed
    // part.
    if (answer.error().text().rfind("checkVersion 返回内容无法解析", 0) != 0) {
      return "unexpected error text: " + answer.error().text();
    }
    return {};
  }
  const auto client = update::ParseClientVersion("1.0.0");
  if (!client) return "the client version does not parse";
  // The Windows choice is tried on every build, next to that of the build's own platform.
  for (const update::Platform* platform : {&update::WindowsPlatform(), &update::BuildPlatform()}) {
    auto chosen = update::SelectPackage(answer->packages, *client, *platform, "lunvar_client_desk");
    // A refused choice and an answer without a fitting package both pass; only a chosen package is
    // examined.
    if (!chosen || !chosen->has_value()) continue;
    const update::Mode& mode = (*chosen)->Mode;
    if (mode != update::ModeAuto && mode != update::ModeManual && mode != update::ModeNever) {
      return "a package with an unknown mode: " + mode;
    }
    if (!update::parseVersion((*chosen)->Version).ok) return "a package with an unreadable version";
  }
  return {};
}

}  // namespace lunvar::fuzz
