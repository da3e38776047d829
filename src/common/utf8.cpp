/*
 * Decodes one UTF-8 sequence at a time from its lead byte; validation walks the text by the
 * returned lengths and stops at the first 0.
 */
#include "common/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace lunvar {

size_t DecodeUTF8(std::string_view s, size_t i, uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop reads ahead, so a sequence cut off by the end of the text is refused.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length: C0 80 decodes to 0, below the two-byte minimum 0x80. On this
  // refusal cp has already been written.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    const size_t len = DecodeUTF8(s, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace lunvar
