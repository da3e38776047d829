// Small ASCII text helpers shared across modules.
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

inline std::string ToUpper(std::string s) {
  for (char& c : s) c = AsciiUpper(c);
  return s;
}

inline std::string ToLower(std::string s) {
  for (char& c : s) c = AsciiLower(c);
  return s;
}

// Without white space at both ends.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

}  // namespace lunvar
