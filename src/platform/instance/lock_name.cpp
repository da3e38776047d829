// The name of the headless lock of a configuration file, the same on every OS.
#include <cstdint>

#include "platform/instance/instance.hpp"

namespace lunvar::platform::instance {
namespace fs = std::filesystem;

std::string ConfigurationLockName(std::string_view appId, const fs::path& config) {
  std::error_code ec;
  fs::path full = fs::weakly_canonical(fs::absolute(config, ec), ec);
  if (ec) full = fs::absolute(config, ec).lexically_normal();
  // FNV-1a, 64 bits: stable across builds, unlike std::hash.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : full.string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string name = std::string(appId) + ".headless-";
  for (int shift = 60; shift >= 0; shift -= 4) name += digits[(h >> shift) & 15];
  return name;
}

}  // namespace lunvar::platform::instance
