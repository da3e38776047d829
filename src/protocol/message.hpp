// The records that travel in frames between the client and a tunnel server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunvar::protocol {

inline constexpr int32_t TypeAuth = 1;
inline constexpr int32_t TypeAuthResult = 2;
inline constexpr int32_t TypeNewConn = 3;
inline constexpr int32_t TypeClose = 4;
inline constexpr int32_t TypeUnreachable = 5;
inline constexpr int32_t TypeHeartbeat = 6;
inline constexpr int32_t TypeData = 7;
inline constexpr int32_t TypeDataAlt = 8;
inline constexpr int32_t TypeKick = 11;
inline constexpr int32_t TypeBlocked = 12;

inline constexpr uint32_t SerializerJSON = 2;
inline constexpr uint32_t MaxFrameLength = 1u << 24;  // bytes after the length field
inline constexpr size_t HeaderSize = 16;              // length, type, serializer, metadata length

struct RemoteConfig {
  int64_t RemotePort = 0;
  int64_t LocalPort = 0;
  std::string LocalIP;
  std::string Remark;
  std::string ProxyType;
  std::string Domain;
  std::string HTTPAuth;

  bool operator==(const RemoteConfig&) const = default;
};

struct Meta {
  std::string ClientKey;
  std::string ClientID;
  bool Connection = false;
  std::string ChannelID;
  std::string ServerID;
  std::vector<RemoteConfig> RemoteConfigList;
  std::vector<std::string> RemoteResult;
  std::string RemoteIP;
  std::string KickReason;

  bool operator==(const Meta&) const = default;
};

// A frame's payload: an immutable view into a shared buffer, so a frame read
// from the wire is never copied on its way to the local service.
class Payload {
 public:
  Payload() = default;
  Payload(std::shared_ptr<const uint8_t[]> buffer, size_t offset, size_t size)
      : buffer_(std::move(buffer)), offset_(offset), size_(size) {}
  static Payload Copy(std::span<const uint8_t> bytes);
  static Payload Copy(std::string_view text);

  const uint8_t* data() const { return buffer_ ? buffer_.get() + offset_ : nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> span() const { return {data(), size_}; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(data()), size_};
  }

 private:
  std::shared_ptr<const uint8_t[]> buffer_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

struct Message {
  int32_t Type = 0;
  protocol::Meta Meta;
  Payload Data;
};

}  // namespace lunvar::protocol
