// Frames from a tunnel server: arbitrary bytes through the incremental
// decoder; every decoded frame, and every decoded metadata text, encoded
// again decodes to the same record, canonically.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "protocol/codec.hpp"

namespace lunvar::fuzz {

namespace frame_detail {

inline bool SamePayload(const protocol::Payload& a, const protocol::Payload& b) {
  // The empty case is decided first, because data() of an empty payload may be null and memcmp
  // must not be given a null pointer even for length 0.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Encodes, decodes and encodes once more. The decoded record must equal the first one, and the
// second encoding must match the first byte for byte.
inline std::string RoundTrip(const protocol::Message& m) {
  using protocol::Decoded;
  auto encoded = protocol::Encode(m);
  if (!encoded) {
    // Only a record that grew on re-encoding (defaults written out) may not fit.
    if (encoded.error().text().rfind("frame too large: ", 0) == 0) return {};
    return "Encode failed: " + encoded.error().text();
  }
  const Decoded again = protocol::DecodeFrame(*encoded);
  if (again.state != Decoded::State::Frame) return "a re-encoded frame does not decode";
  if (again.consumed != encoded->size()) return "a re-encoded frame: wrong size consumed";
  if (again.message.Type != m.Type) return "the type changed";
  if (!(again.message.Meta == m.Meta)) return "the metadata changed";
  if (!SamePayload(again.message.Data, m.Data)) return "the payload changed";
  auto twice = protocol::Encode(again.message);
  if (!twice || *twice != *encoded) return "frame encoding is not canonical";
  // One byte short of a whole frame, the decoder has to wait for more input rather than fail or
  // deliver a frame.
  const std::span<const uint8_t> prefix(encoded->data(), encoded->size() - 1);
  if (protocol::DecodeFrame(prefix).state != Decoded::State::NeedMore) {
    return "a prefix of a frame did not ask for more";
  }
  return {};
}

}  // namespace frame_detail

// Runs through the input frame by frame, as a receiver would, then reads the whole input once more
// as metadata text.
inline std::string CheckFrame(std::span<const uint8_t> bytes) {
  using protocol::Decoded;
  for (std::span<const uint8_t> input = bytes; !input.empty();) {
    const Decoded d = protocol::DecodeFrame(input);
    if (d.state == Decoded::State::NeedMore) {
      // An incomplete frame must leave the input untouched, so that a caller can append bytes and
      // try again.
      if (d.consumed != 0) return "NeedMore consumed bytes";
      break;
    }
    // Also protects this loop: 0 would repeat it forever, and more than the input holds would put
    // subspan out of range.
    if (d.consumed == 0 || d.consumed > input.size()) return "consumed out of range";
    if (d.state == Decoded::State::Failed) {
      if (d.error.text().empty()) return "an error without text";
      // A failure may consume exactly 4 bytes or at least HeaderSize. The loop then carries on
      // behind them.
      if (d.consumed != 4 && d.consumed < protocol::HeaderSize) return "an error consumed part of a header";
    } else if (std::string p = frame_detail::RoundTrip(d.message); !p.empty()) {
      return p;
    }
    input = input.subspan(d.consumed);
  }

  // The same bytes as a metadata text on their own.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Refused text passes; only accepted metadata has to survive the way through JSON.
  auto meta = protocol::DecodeMeta(text);
  if (meta) {
    const std::string json = protocol::EncodeMeta(*meta);
    auto back = protocol::DecodeMeta(json);
    if (!back) return "encoded metadata does not decode: " + back.error().text();
    if (!(*back == *meta)) return "metadata changed on its way through JSON";
    if (protocol::EncodeMeta(*back) != json) return "metadata encoding is not canonical";
  }
  return {};
}

}  // namespace lunvar::fuzz
