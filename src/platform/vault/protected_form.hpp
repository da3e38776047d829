// The text form of a protected token, shared by the backends: the version
// prefix, then the backend's blob in base64 (standard alphabet, padded), and
// the error texts every backend gives for the same faults.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace lunvar::platform::vault::detail {

// The largest plain text Protect takes.
inline constexpr std::size_t kMaxPlain = 1 << 20;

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
