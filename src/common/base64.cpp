// Base64 with the standard alphabet and padding.
#include "common/base64.hpp"

#include <cstdint>

namespace lunvar {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(const unsigned char* in, std::size_t size) {
  std::string out;
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
    // 46 and so "TWFu".
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two left-over bytes are zero-filled on the right: "M" gives 0x4D0000, indexes 19 and
  // 16, and so "TQ==".
  if (size_t rest = size - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> Base64Decode(std::string_view in) {
  // Empty input passes and gives an empty vector, not nullopt.
  if (in.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Only the last group may be padded. An '=' elsewhere, as in "TQ==TWFu" or "T===", reaches
    // B64Value, whose -1 refuses the whole input.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      int d = 0;
      if (j >= 4 - static_cast<size_t>(pad)) {
        d = 0;  // padding
      } else {
        d = B64Value(in[i + j]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    // Bits below the last encoded byte must be zero (one spelling per input).
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) return std::nullopt;
    // Each padding character drops one byte from the low end: "TQ==" decodes to 0x4D0000, and only
    // 0x4D is kept.
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return out;
}

}  // namespace lunvar
