// Small text helpers shared across modules (ASCII case, Unicode white space).
#pragma once

#include <string>
#include <string_view>

namespace lunvar {

inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Equal ignoring ASCII letter case.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Bytes as lower-case hexadecimal, two digits each.
inline std::string HexLower(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

inline std::string ToUpper(std::string s) {
  for (char& c : s) c = AsciiUpper(c);
  return s;
}

inline std::string ToLower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// The length of the Unicode white space character (ASCII blanks, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// that `s` starts with, in UTF-8 bytes; 0 when it starts with anything else.
inline size_t LeadingSpaceBytes(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() < 3) return 0;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  if (c == 0xE2 && b(1) == 0x80) {
    const unsigned char d = b(2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  return 0;
}

// The same for the white space character that `s` ends with.
inline size_t TrailingSpaceBytes(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpaceBytes(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

// Without Unicode white space at both ends (the text is UTF-8).
inline std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpaceBytes(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpaceBytes(s)) s.remove_suffix(n);
  return s;
}

}  // namespace lunvar
