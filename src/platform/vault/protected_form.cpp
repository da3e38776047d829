// The recognition of a protected token's text, the same on every OS.
#include "platform/vault/vault.hpp"

namespace lunvar::platform::vault {

bool IsProtected(std::string_view text) {
  if (text.size() < 5 || text.substr(0, 3) != "lvp") return false;
  size_t i = 3;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > 3 && i < text.size() && text[i] == ':';
}

}  // namespace lunvar::platform::vault
