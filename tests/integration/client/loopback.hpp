// Loopback peers for the engine tests: local services that the client's
// tunnels point to, and visitors that reach the substitute server's tunnel
// ports. Visitors are plain blocking sockets with poll timeouts, so a stuck
// relay fails a test instead of hanging it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lunvar::test {

using namespace std::chrono_literals;

// A TCP service on 127.0.0.1.
class LocalTcp {
 public:
  enum class Mode {
    Echo,   // returns every byte
    Greet,  // sends `text` and closes its side
    Talk,   // sends `text` every `period` until the peer goes away; reads and drops input
    Hold,   // reads and drops input, never sends
    Late,   // reads nothing for `period` after the accept, then echoes
  };
  explicit LocalTcp(Mode mode, std::string text = {},
                    std::chrono::milliseconds period = std::chrono::milliseconds(5));
  ~LocalTcp();
  uint16_t port() const;
  int accepted() const;  // connections accepted so far
  int open() const;      // connections open now

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A UDP service on 127.0.0.1 that returns each datagram to its sender.
class LocalUdpEcho {
 public:
  LocalUdpEcho();
  ~LocalUdpEcho();
  uint16_t port() const { return port_; }
  int datagrams() const { return datagrams_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> datagrams_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback TCP port on which nothing listens.
uint16_t DeadPort();

// "127.0.0.1:port".
std::string Loopback(uint16_t port);

class TcpVisitor {
 public:
  explicit TcpVisitor(uint16_t port);
  ~TcpVisitor();
  TcpVisitor(TcpVisitor&& other) noexcept : fd_(other.fd_), address_(std::move(other.address_)) {
    other.fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }  // as the server sees it

  bool Write(const void* data, size_t size);
  bool Write(const std::string& s) { return Write(s.data(), s.size()); }
  // Exactly `size` bytes, or nullopt on end of stream, error or timeout.
  std::optional<std::string> Read(size_t size, std::chrono::milliseconds timeout = 20s);
  // True once the peer has closed (end of stream or reset); bytes before it are dropped.
  bool WaitClosed(std::chrono::milliseconds timeout = 20s);
  // Writes `data` while reading the same amount back; true when the echo matches.
  bool Echo(const std::string& data, std::chrono::milliseconds timeout = 60s);
  void Close();

 private:
  int fd_ = -1;
  std::string address_;
};

class UdpVisitor {
 public:
  explicit UdpVisitor(uint16_t port);
  ~UdpVisitor();
  const std::string& address() const { return address_; }
  bool Send(const std::string& datagram);
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = 20s);

 private:
  int fd_ = -1;
  std::string address_;
};

// Deterministic pseudo-random bytes.
std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace lunvar::test
