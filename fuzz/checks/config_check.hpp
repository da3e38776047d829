// The configuration file: arbitrary texts through the JSON reader and the
// decoder onto the defaults; a decoded configuration written back decodes to
// the same record; the pretty printer keeps every value; Load of the same
// bytes from a file agrees with the decoder; a valid configuration survives
// Save and Load unchanged.
//
// The caller points HOME, XDG_CONFIG_HOME and XDG_DATA_HOME into `dir` first:
// Save creates the token key there.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "common/utf8.hpp"
#include "config/config.hpp"
#include "config/json.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::fuzz {

class ConfigCheck {
 public:
  explicit ConfigCheck(std::filesystem::path dir) : dir_(std::move(dir)) {
    base_ = config::Default();
    base_.ClientID = "00112233445566778899aabbccddeeff";
  }

  std::string operator()(std::string_view text) const {
    namespace vault = platform::vault;
    // The decoder on its own.
    // A file may start with a UTF-8 byte-order mark, which Load skips.
    auto parsed = config::ParseJSON(WithoutByteOrderMark(text));
    config::Config direct = base_;
    const bool decoded = parsed && config::Decode(*parsed, direct).ok();
    if (parsed) {
      // The pretty printer writes what the compact serializer writes. Compared
      // after parsing both, and only where the compact text parses: the 1.81
      // parser is not exact for long numbers, and it reads a number out of
      // range as infinity, which the serializer writes as "Infinity" (not JSON).
      auto pretty = config::ParseJSON(config::PrettyPrint(*parsed));
      auto compact = config::ParseJSON(boost::json::serialize(*parsed));
      if (compact && (!pretty || *pretty != *compact)) return "the pretty printer changed a value";
    }
    if (decoded) {
      auto again = config::ParseJSON(config::EncodeIndented(direct));
      if (!again) return "an encoded configuration is not JSON";
      config::Config back = base_;
      if (!config::Decode(*again, back).ok()) return "an encoded configuration does not decode";
      if (!(back == direct)) return "the configuration changed on its way through JSON";
    }

    // Load of the same bytes agrees with the decoder.
    const std::filesystem::path file = dir_ / "config.json";
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!out) return "cannot write the input file";
    }
    const config::Loaded loaded = config::Load(file);
    if (!decoded) {
      if (loaded.status.ok() || loaded.status.error().text().rfind("配置文件解析失败: ", 0) != 0) {
        return "Load accepted what the decoder refused";
      }
      return {};
    }
    const Status valid = config::Validate(direct);
    if (loaded.status.ok() != valid.ok()) return "Load and Validate disagree";
    if (!valid.ok() && loaded.status.error().text() != valid.error().text()) {
      return "Load gave another validation message";
    }
    if (!SameSettings(loaded.config, direct)) return "Load gave other settings than the decoder";
    if (!vault::IsProtected(direct.Token) && loaded.config.Token != direct.Token) {
      return "Load changed a plain token";
    }
    if (loaded.config.ClientID.empty()) return "Load left the client id empty";
    if (!valid.ok()) return {};

    // A valid configuration survives Save and Load.
    const std::filesystem::path saved = dir_ / "saved" / "config.json";
    if (Status s = config::Save(saved, loaded.config); !s) {
      return "Save of a valid configuration failed: " + s.error().text();
    }
    const config::Loaded reloaded = config::Load(saved);
    if (!reloaded.status.ok() || !reloaded.notice.empty()) return "a saved configuration does not load";
    if (!(reloaded.config == loaded.config)) return "the configuration changed on its way through the file";
    return {};
  }

 private:
  // Everything but the token and the client id, which Load treats on its own.
  static bool SameSettings(const config::Config& a, const config::Config& b) {
    config::Config x = a, y = b;
    x.Token = y.Token = "";
    x.ClientID = y.ClientID = "";
    return x == y;
  }

  std::filesystem::path dir_;
  config::Config base_;
};

}  // namespace lunvar::fuzz
