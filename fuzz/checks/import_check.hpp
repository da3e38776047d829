// Imported configuration files: arbitrary JSON and YAML texts merged into a
// live configuration. Whatever the input the call returns, and an accepted
// result keeps the live client id and autostart setting, validates, and is
// the same on a second call (the import is pure).
#pragma once

#include <string>
#include <string_view>

#include "config/config.hpp"

namespace lunvar::fuzz {

inline const config::Config& ImportCurrent() {
  static const config::Config current = [] {
    config::Config c = config::Default();
    c.ClientID = "00112233445566778899aabbccddeeff";
    c.Token = "live-token";
    c.Autostart = true;
    c.AutoConnect = {"vip1"};
    c.Blacklist = {"192.0.2.0/24"};
    return c;
  }();
  return current;
}

inline std::string CheckImport(std::string_view text) {
  const config::Config& current = ImportCurrent();
  std::string notice;
  auto result = config::ParseImport(text, current, &notice);
  if (!result) {
    if (result.error().text().empty()) return "an error without text";
    return {};
  }
  if (result->ClientID != current.ClientID) return "the client id was imported";
  if (result->Autostart != current.Autostart) return "autostart was imported";
  if (Status s = config::Validate(*result); !s) return "an accepted import does not validate: " + s.error().text();
  auto again = config::ParseImport(text, current);
  if (!again || !(*again == *result)) return "a second import of the same text differs";
  return {};
}

}  // namespace lunvar::fuzz
