/*
 * Stateless string helpers that leave their input unaltered. EqualFold lower-cases copies of both
 * strings and compares them, so it folds nothing beyond A to Z. Quote decodes its input one UTF-8
 * character at a time and picks an escape or a plain copy for each.
 */
#include "update/text.hpp"

#include "common/strings.hpp"
#include "common/utf8.hpp"

#include <cstdint>
#include <cstdio>

namespace lunvar::update {

std::string_view TrimSpace(std::string_view s) { return lunvar::TrimSpace(s); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return AsciiLower(a) == AsciiLower(b);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    const std::size_t n = DecodeUTF8(s, i, r);
    // No valid sequence starts here: the single byte becomes \xNN and the scan steps by one, so a
    // lone FF byte gives \xff and decoding resumes right after it.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          out += buf;
        } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace lunvar::update
