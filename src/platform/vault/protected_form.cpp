// The text form of a protected token, the same on every OS.
#include "platform/vault/protected_form.hpp"

#include "common/base64.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::platform::vault {

// Tells a protected text by its version prefix alone, and wraps or unwraps the base64 body behind
// it. Decode asks IsProtected first, so a later version gets its own error and isn't taken for
// plain text.
bool IsProtected(std::string_view text) {
  if (text.size() < 5 || text.substr(0, 3) != "lvp") return false;
  size_t i = 3;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  // At least one digit is required: "lvp12:" passes with i = 5, while "lvp:ab" stops at i = 3 and
  // fails.
  return i > 3 && i < text.size() && text[i] == ':';
}

namespace detail {

std::string Encode(const std::vector<unsigned char>& blob) {
  std::string text(kPrefix);
  text += Base64Encode(blob.data(), blob.size());
  return text;
}

Result<std::vector<unsigned char>> Decode(std::string_view text, size_t minSize, size_t maxSize) {
  if (!IsProtected(text)) return Error("不是受保护的 Token");
  if (!text.starts_with(kPrefix)) {
    return Error("不支持的 Token 保护版本: " + std::string(text.substr(0, text.find(':'))));
  }
  auto blob = Base64Decode(text.substr(kPrefix.size()));
  if (!blob || blob->size() < minSize || blob->size() > maxSize)
    return Error("受保护的 Token 格式无效");
  return std::move(*blob);
}

}  // namespace detail
}  // namespace lunvar::platform::vault
