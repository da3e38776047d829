// UTF-8 validity, shared by everything that must refuse other bytes (desktop
// entries, imported configuration texts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lunvar {

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view text);

// Length of the well-formed UTF-8 sequence at s[i] (i < s.size()) with its
// code point in `cp`; 0 when the bytes there are not UTF-8.
size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp);

// `text` without the UTF-8 byte-order mark that some editors (Windows
// Notepad) put before a file's text.
constexpr std::string_view WithoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.substr(0, kMark.size()) == kMark ? text.substr(kMark.size()) : text;
}

}  // namespace lunvar
