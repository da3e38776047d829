// The text form of a protected token, shared by the backends: the version
// prefix, then the backend's blob in base64 (standard alphabet, padded), and
// the error texts every backend gives for the same faults.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lunvar::platform::vault::detail {

// The largest plain text Protect takes.
inline constexpr std::size_t kMaxPlain = 1 << 20;

std::string Base64Encode(const std::vector<unsigned char>& in);

// Strict: a length that is a multiple of 4, the standard alphabet only, and
// zero bits below the last byte (one spelling per input); nullopt otherwise.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view in);

// kPrefix + base64(blob).
std::string Encode(const std::vector<unsigned char>& blob);

// The blob of a text Protect wrote, of at least `minSize` and at most
// `maxSize` bytes: "不是受保护的 Token", "不支持的 Token 保护版本: lvpN" or
// "受保护的 Token 格式无效" when it is not one.
Result<std::vector<unsigned char>> Decode(std::string_view text, std::size_t minSize,
                                          std::size_t maxSize);

// What Unprotect says when the blob is well formed but does not open here.
inline constexpr std::string_view kCannotRecover = "Token 解密失败: 密钥不符或内容已损坏";

}  // namespace lunvar::platform::vault::detail
