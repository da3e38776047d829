// The frame codec on byte buffers. Layout (big-endian): length L (bytes that
// follow), type, serializer (always 2), metadata length M, M bytes of JSON
// metadata, L - 12 - M bytes of payload.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "protocol/message.hpp"

namespace lunvar::protocol {

// Compact JSON of `meta`, keys in field order, empty optional fields left out.
std::string EncodeMeta(const Meta& meta);
// Decodes metadata JSON onto an empty record; errors carry the reader's text.
Result<Meta> DecodeMeta(std::string_view json);

// The whole frame, or "frame too large: %d".
Result<std::vector<uint8_t>> Encode(const Message& message);

// Writes the 16 header bytes of a frame with `metaJson` and a payload of
// `payloadSize` bytes into `out`; fails like Encode when the frame is too large.
Status EncodeHeader(int32_t type, size_t metaSize, size_t payloadSize, uint8_t out[HeaderSize]);

// Decodes the length field; "invalid frame length: %d" outside [12, MaxFrameLength].
Result<uint32_t> DecodeLength(const uint8_t bytes[4]);
// The metadata of the last frame that one reader decoded, with its bytes:
// payload frames of one connection carry the same metadata again and again,
// and the same bytes decode to the same record, so they are parsed once.
struct MetaCache {
  std::string bytes;
  Meta meta;
};

// Decodes the L body bytes that follow the length field. `body` is shared by
// the returned payload. With a cache, metadata equal to the cached bytes is
// taken from it (the result is the same as decoding them), and metadata that
// decodes replaces the cached.
Result<Message> DecodeBody(std::shared_ptr<const uint8_t[]> body, uint32_t length,
                           MetaCache* cache = nullptr);

// Incremental decoding of a byte buffer, for callers that buffer input.
struct Decoded {
  enum class State { NeedMore, Frame, Failed } state = State::NeedMore;
  size_t consumed = 0;  // bytes of the input used by this frame or error
  Message message;      // valid when state == Frame
  Error error;          // valid when state == Failed
};
Decoded DecodeFrame(std::span<const uint8_t> input);

}  // namespace lunvar::protocol
