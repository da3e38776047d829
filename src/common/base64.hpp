// Base64 with the standard alphabet and padding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunvar {

std::string Base64Encode(const unsigned char* in, std::size_t size);

inline std::string Base64Encode(std::string_view text) {
  return Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Strict: a length that is a multiple of 4, the standard alphabet only, and
// zero bits below the last byte (one spelling per input); nullopt otherwise.
std::optional<std::vector<unsigned char>> Base64Decode(std::string_view in);

}  // namespace lunvar
