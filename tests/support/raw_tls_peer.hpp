// A raw TLS peer on loopback for fault-injection tests: it presents the
// build's certificate (the key the client pins), and each accepted
// connection is driven step by step by the test thread: frames, arbitrary
// application bytes, bytes straight onto TCP outside any TLS record, a TLS
// alert, a stall (simply not reading or writing), FIN or RST.
//
// The TLS layer works on memory buffers and the peer moves the bytes itself,
// so it can also put a forged record in front of its own TLS layer, which
// then answers with a real, encrypted fatal alert mid-stream.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/message.hpp"

namespace lunvar::test {

using namespace std::chrono_literals;

class RawTlsConn {
 public:
  RawTlsConn(int fd, SSL* ssl);
  ~RawTlsConn();  // closes the socket (RST when unread bytes remain, as the kernel does)
  RawTlsConn(const RawTlsConn&) = delete;
  RawTlsConn& operator=(const RawTlsConn&) = delete;

  // Handshake; false on failure or after `timeout`.
  bool Handshake(std::chrono::milliseconds timeout);

  // Application data inside TLS records. False on error or timeout (bytes not
  // yet on the socket stay queued for the next write).
  bool WriteBytes(std::string_view bytes, std::chrono::milliseconds timeout = 10s);
  bool WriteFrame(const protocol::Message& message, std::chrono::milliseconds timeout = 10s);
  // The next frame the client sent; nullopt on end of stream, error, a frame
  // error or timeout.
  std::optional<protocol::Message> ReadFrame(std::chrono::milliseconds timeout = 10s);
  // The next frame of `type`, skipping others.
  std::optional<protocol::Message> ReadFrameOfType(int32_t type,
                                                   std::chrono::milliseconds timeout = 10s);

  // Bytes straight onto TCP, after whatever TLS output is queued.
  bool WriteRawTcp(std::string_view bytes);
  // A TLS close_notify alert (the TCP connection stays open).
  bool SendCloseNotify();
  // Forges an application-data record into our own TLS input; our TLS layer
  // rejects it and sends the client a fatal bad_record_mac alert.
  bool SendFatalAlert();
  // FIN after the queued output; the socket stays open for reading.
  void CloseWrite();
  // RST: SO_LINGER with a zero timeout, then close.
  void Reset();
  // True once the client has closed its side (end of stream or reset);
  // everything it sends until then is read and dropped. True at once after Reset.
  bool WaitClosedByClient(std::chrono::milliseconds timeout = 10s);

 private:
  using Clock = std::chrono::steady_clock;
  bool Flush(Clock::time_point deadline);
  // Moves what the socket has into the TLS input; false on end, error or deadline.
  bool Fill(Clock::time_point deadline);
  // After an SSL call returned `ret`: pumps bytes as it asks. False: give up.
  bool Pump(int ret, Clock::time_point deadline);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // network → TLS
  BIO* out_ = nullptr;  // TLS → network
  std::string outbox_;  // TLS output taken from out_ but not yet on the socket
  std::string inbox_;   // plaintext read but not yet framed
  bool ended_ = false;  // the client's side ended
};

struct RawTlsPeerOptions {
  // Receive buffer of every accepted socket (0: the system's). A small one
  // makes the client's writes block soon once the test stops reading.
  int receiveBuffer = 0;
};

class RawTlsPeer {
 public:
  explicit RawTlsPeer(RawTlsPeerOptions options = {});
  ~RawTlsPeer();
  RawTlsPeer(const RawTlsPeer&) = delete;
  RawTlsPeer& operator=(const RawTlsPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "127.0.0.1:port"

  // The next TCP connection, with its TLS handshake done; nullptr on timeout.
  std::unique_ptr<RawTlsConn> Accept(std::chrono::milliseconds timeout = 10s);
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // True when a connection is waiting to be accepted.
  bool Pending() const;

 private:
  int listenFd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  int accepted_ = 0;
};

}  // namespace lunvar::test
