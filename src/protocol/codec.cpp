/*
 * Turns a message into one binary frame and back: a big-endian length, type, serializer id and
 * metadata length, then JSON metadata and the raw payload. Encode writes the metadata text first
 * because the header needs its size, then joins header, metadata and payload in one buffer. For
 * input, DecodeFrame checks the length with DecodeLength before it allocates, copies the rest of
 * the frame and hands it to DecodeBody, which parses the metadata and lets the payload share that
 * buffer. The metadata readers take null as "leave the field as it is" and stop at the first wrong
 * type.
 */
#include "protocol/codec.hpp"

#include <boost/json.hpp>
#include <cstring>

#include "common/strings.hpp"

namespace lunvar::protocol {
namespace json = boost::json;

namespace {

// Shifts give big-endian order on any host: 300 (0x12C) is stored as 00 00 01 2C. The caller
// provides four writable bytes.
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before the shift; otherwise it would be promoted to int, and a
// byte of 0x80 or more shifted by 24 would run into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Metadata is written by hand: it is encoded for every frame the client
// sends, and key order and omission are part of the format.
void AppendString(std::string& out, std::string_view v) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : v) {
    // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 could be negative, pass
    // the test for control characters below and index hex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Appends ,"key": (or "key": first) and the value.
class ObjectWriter {
 public:
  // The closing brace comes from the destructor, so the text is complete only once the writer has
  // gone out of scope.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  ~ObjectWriter() { out_.push_back('}'); }
  // The key is not escaped, so it must be plain text such as the literals used here. The result is
  // the output string itself, and the caller must append exactly one value to it before the next
  // Key call.
  std::string& Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
    return out_;
  }
  void String(std::string_view key, std::string_view v) { AppendString(Key(key), v); }
  void StringIfNotEmpty(std::string_view key, std::string_view v) {
    if (!v.empty()) String(key, v);
  }
  void Int(std::string_view key, int64_t v) { Key(key).append(std::to_string(v)); }

 private:
  std::string& out_;
  bool first_ = true;
};

// Only httpAuth is left out when empty; the other fields are written even when they are 0 or "".
void AppendRemoteConfig(std::string& out, const RemoteConfig& rc) {
  ObjectWriter o(out);
  o.Int("remotePort", rc.RemotePort);
  o.Int("localPort", rc.LocalPort);
  o.String("localIp", rc.LocalIP);
  o.String("remark", rc.Remark);
  o.String("proxyType", rc.ProxyType);
  o.String("domain", rc.Domain);
  o.StringIfNotEmpty("httpAuth", rc.HTTPAuth);
}

// Decoding errors name the JSON type found, as a JSON reader would.
const char* KindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return "string";
    case json::kind::bool_: return "bool";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
    case json::kind::null: return "null";
    default: return "number";
  }
}

// A string given for remotePort reads "cannot unmarshal string into field remotePort of type
// int64".
Error TypeError(const json::value& v, std::string_view field, std::string_view want) {
  return Error("cannot unmarshal " + std::string(KindName(v)) + " into field " +
               std::string(field) + " of type " + std::string(want));
}

bool KeyIs(std::string_view key, std::string_view name) { return EqualFold(key, name); }

Status ReadString(const json::value& v, std::string_view field, std::string& out) {
  // Null counts as success and leaves `out` untouched, as in the other readers.
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, field, "string");
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status ReadBool(const json::value& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return TypeError(v, field, "bool");
  out = v.get_bool();
  return {};
}

Status ReadInt64(const json::value& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  // The bound keeps the cast from turning 9223372036854775808 into a negative number; that value
  // is reported as a type error instead. So is a fraction such as 1.5, which is held as a double.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return TypeError(v, field, "int64");
}

Status ReadRemoteConfig(const json::value& v, RemoteConfig& rc) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, "remoteConfigList", "RemoteConfig");
  for (const auto& [key, val] : v.get_object()) {
    // Stays a success when no key matches, so unknown keys are skipped.
    Status s;
    if (KeyIs(key, "remotePort")) s = ReadInt64(val, "remotePort", rc.RemotePort);
    else if (KeyIs(key, "localPort")) s = ReadInt64(val, "localPort", rc.LocalPort);
    else if (KeyIs(key, "localIp")) s = ReadString(val, "localIp", rc.LocalIP);
    else if (KeyIs(key, "remark")) s = ReadString(val, "remark", rc.Remark);
    else if (KeyIs(key, "proxyType")) s = ReadString(val, "proxyType", rc.ProxyType);
    else if (KeyIs(key, "domain")) s = ReadString(val, "domain", rc.Domain);
    else if (KeyIs(key, "httpAuth")) s = ReadString(val, "httpAuth", rc.HTTPAuth);
    if (!s) return s;
  }
  return {};
}

Status ReadConfigList(const json::value& v, std::vector<RemoteConfig>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, "remoteConfigList", "[]RemoteConfig");
  // A list that is read replaces what was there, while null above keeps it. A null element still
  // adds a default entry, so positions in the list do not shift.
  out.clear();
  out.reserve(v.get_array().size());
  for (const auto& item : v.get_array()) {
    RemoteConfig rc;
    if (Status s = ReadRemoteConfig(item, rc); !s) return s;
    out.push_back(std::move(rc));
  }
  return {};
}

Status ReadStringList(const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, "remoteResult", "[]string");
  out.clear();
  for (const auto& item : v.get_array()) {
    std::string s;
    if (Status st = ReadString(item, "remoteResult", s); !st) return st;
    out.push_back(std::move(s));
  }
  return {};
}

// The literal passed on with each value is the name used in error messages, whatever spelling the
// input had.
Status ReadMetaField(std::string_view key, const json::value& v, Meta& m) {
  if (KeyIs(key, "clientKey")) return ReadString(v, "clientKey", m.ClientKey);
  if (KeyIs(key, "clientId")) return ReadString(v, "clientId", m.ClientID);
  if (KeyIs(key, "connection")) return ReadBool(v, "connection", m.Connection);
  if (KeyIs(key, "channelId")) return ReadString(v, "channelId", m.ChannelID);
  if (KeyIs(key, "serverId")) return ReadString(v, "serverId", m.ServerID);
  if (KeyIs(key, "remoteConfigList")) return ReadConfigList(v, m.RemoteConfigList);
  if (KeyIs(key, "remoteResult")) return ReadStringList(v, m.RemoteResult);
  if (KeyIs(key, "remoteIp")) return ReadString(v, "remoteIp", m.RemoteIP);
  if (KeyIs(key, "kickReason")) return ReadString(v, "kickReason", m.KickReason);
  return {};  // unknown keys are dropped
}

}  // namespace

Payload Payload::Copy(std::span<const uint8_t> bytes) {
  // No allocation for empty input, and memcpy is not reached with a pointer that may be null.
  if (bytes.empty()) return {};
  std::shared_ptr<uint8_t[]> buf(new uint8_t[bytes.size()]);
  std::memcpy(buf.get(), bytes.data(), bytes.size());
  return Payload(std::move(buf), 0, bytes.size());
}

Payload Payload::Copy(std::string_view text) {
  return Copy(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string EncodeMeta(const Meta& m) {
  std::string out;
  out.reserve(128);
  {
    // The inner block matters: it ends the writer, and so adds the closing brace, before `out` is
    // returned. Without it the destructor would run after the return value was formed, and the
    // brace could be lost.
    ObjectWriter o(out);
    o.StringIfNotEmpty("clientKey", m.ClientKey);
    o.StringIfNotEmpty("clientId", m.ClientID);
    // Written even when false, so the smallest metadata is {"connection":false}, 20 bytes, and not
    // {}.
    o.Key("connection").append(m.Connection ? "true" : "false");
    o.StringIfNotEmpty("channelId", m.ChannelID);
    o.StringIfNotEmpty("serverId", m.ServerID);
    if (!m.RemoteConfigList.empty()) {
      // `list` is `out` under another name: the array is built in place and must be closed before
      // the next key is written.
      std::string& list = o.Key("remoteConfigList");
      list.push_back('[');
      for (size_t i = 0; i < m.RemoteConfigList.size(); ++i) {
        if (i > 0) list.push_back(',');
        AppendRemoteConfig(list, m.RemoteConfigList[i]);
      }
      list.push_back(']');
    }
    if (!m.RemoteResult.empty()) {
      std::string& list = o.Key("remoteResult");
      list.push_back('[');
      for (size_t i = 0; i < m.RemoteResult.size(); ++i) {
        if (i > 0) list.push_back(',');
        AppendString(list, m.RemoteResult[i]);
      }
      list.push_back(']');
    }
    o.StringIfNotEmpty("remoteIp", m.RemoteIP);
    o.StringIfNotEmpty("kickReason", m.KickReason);
  }
  return out;
}

Result<Meta> DecodeMeta(std::string_view text) {
  // Typical metadata fits the stack buffer: no heap work for the parse tree.
  unsigned char scratch[4096];
  // The arena falls back to the heap when the buffer is used up. It is declared before `v` so that
  // it outlives the parse tree; the readers copy strings into Meta, so nothing returned points
  // into it.
  json::monotonic_resource arena(scratch, sizeof scratch);
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, &arena);
  if (ec) return Error(ec.message());
  Meta m;
  if (v.is_null()) return m;
  if (!v.is_object()) return Error("cannot unmarshal " + std::string(KindName(v)) + " into Meta");
  for (const auto& [key, val] : v.get_object()) {
    if (Status s = ReadMetaField(key, val, m); !s) return s.error();
  }
  return m;
}

Status EncodeHeader(int32_t type, size_t metaSize, size_t payloadSize, uint8_t out[HeaderSize]) {
  // The length counts what follows its own four bytes: 12 for type, serializer and metadata
  // length, then both parts. Metadata of 20 bytes and a payload of 5 give 37, in a frame of 41
  // bytes. The sum is made in 64 bits so the limit is tested before narrowing, and on failure
  // `out` is not written.
  const uint64_t length = uint64_t{metaSize} + payloadSize + 12;
  if (length > MaxFrameLength) return Error("frame too large: " + std::to_string(length));
  PutU32(out, static_cast<uint32_t>(length));
  PutU32(out + 4, static_cast<uint32_t>(type));
  PutU32(out + 8, SerializerJSON);
  PutU32(out + 12, static_cast<uint32_t>(metaSize));
  return {};
}

Result<std::vector<uint8_t>> Encode(const Message& message) {
  const std::string meta = EncodeMeta(message.Meta);
  const size_t payload = message.Data.size();
  uint8_t header[HeaderSize];
  if (Status s = EncodeHeader(message.Type, meta.size(), payload, header); !s) return s.error();
  std::vector<uint8_t> frame(HeaderSize + meta.size() + payload);
  std::memcpy(frame.data(), header, HeaderSize);
  std::memcpy(frame.data() + HeaderSize, meta.data(), meta.size());
  if (payload > 0) std::memcpy(frame.data() + HeaderSize + meta.size(), message.Data.data(), payload);
  return frame;
}

Result<uint32_t> DecodeLength(const uint8_t bytes[4]) {
  const uint32_t length = GetU32(bytes);
  // At least 12, so that the three fixed fields are present and DecodeBody can subtract 12 without
  // wrapping. Exactly 12 is a valid frame without metadata or payload.
  if (length < 12 || length > MaxFrameLength) {
    return Error("invalid frame length: " + std::to_string(length));
  }
  return length;
}

// `body` starts after the length field and must hold `length` bytes, with `length` already
// accepted by DecodeLength; the fixed fields are read without another check.
Result<Message> DecodeBody(std::shared_ptr<const uint8_t[]> body, uint32_t length,
                           MetaCache* cache) {
  const uint8_t* p = body.get();
  Message m;
  m.Type = static_cast<int32_t>(GetU32(p));
  if (uint32_t ser = GetU32(p + 4); ser != SerializerJSON) {
    return Error("unsupported serializer: " + std::to_string(ser));
  }
  const uint32_t metaLen = GetU32(p + 8);
  // Compared by subtraction because 12 + metaLen could wrap: 0xFFFFFFFF + 12 is 11 in 32 bits and
  // would seem to fit.
  if (metaLen > length - 12) return Error("invalid metadata length");
  if (metaLen > 0) {
    const std::string_view text(reinterpret_cast<const char*>(p + 12), metaLen);
    // A hit needs identical bytes and saves the JSON parse. The entry is replaced only after a
    // successful decode, so bad metadata leaves the previous one in place. Nothing here locks the
    // cache.
    if (cache != nullptr && text == cache->bytes) {
      m.Meta = cache->meta;
    } else {
      auto meta = DecodeMeta(text);
      if (!meta) return Error::Wrap("invalid metadata: ", meta.error());
      m.Meta = std::move(meta.value());
      if (cache != nullptr) {
        cache->bytes.assign(text);
        cache->meta = m.Meta;
      }
    }
  }
  const size_t dataLen = length - 12 - metaLen;
  // The payload takes over the buffer instead of copying, so the whole body stays allocated as
  // long as the payload does. With length 37 and metaLen 20, it is 5 bytes at offset 32.
  if (dataLen > 0) m.Data = Payload(std::move(body), 12 + metaLen, dataLen);
  return m;
}

Decoded DecodeFrame(std::span<const uint8_t> input) {
  Decoded d;
  // With too little input, here or for the body below, `d` is returned as constructed; the caller
  // retries from the same start once more bytes have arrived.
  if (input.size() < 4) return d;
  auto length = DecodeLength(input.data());
  if (!length) {
    d.state = Decoded::State::Failed;
    // Only the length field is consumed, since a bad length does not tell where the frame ends.
    d.consumed = 4;
    d.error = length.error();
    return d;
  }
  if (input.size() < 4 + size_t{*length}) return d;
  std::shared_ptr<uint8_t[]> body(new uint8_t[*length]);
  std::memcpy(body.get(), input.data() + 4, *length);
  // Set before the body is decoded, so a frame with a bad body is still reported with its full
  // size.
  d.consumed = 4 + size_t{*length};
  auto msg = DecodeBody(std::move(body), *length);
  if (!msg) {
    d.state = Decoded::State::Failed;
    d.error = msg.error();
    return d;
  }
  d.state = Decoded::State::Frame;
  d.message = std::move(msg.value());
  return d;
}

}  // namespace lunvar::protocol
