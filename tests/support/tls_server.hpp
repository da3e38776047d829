// A small TLS server on loopback for handshake tests: it accepts, completes
// the handshake, records the client certificate, writes one byte and closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace lunvar::test {

struct TlsServerOptions {
  std::string certChainPEM;  // leaf first, then intermediates
  std::string keyPEM;
  int maxVersion = 0;  // e.g. TLS1_1_VERSION; 0 for the library default
  bool requestClientCert = false;
  bool issueTickets = true;  // TLS session tickets after each handshake
};

class TlsTestServer {
 public:
  explicit TlsTestServer(TlsServerOptions options);
  ~TlsTestServer();
  uint16_t port() const { return port_; }
  // PEM of the certificate the last client presented, empty when none.
  std::string LastClientCert();
  int Handshakes() const { return handshakes_; }

 private:
  struct Listener;
  void Serve();
  TlsServerOptions options_;
  std::unique_ptr<Listener> listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::mutex mu_;
  std::string lastClientCert_;
  std::thread thread_;
};

}  // namespace lunvar::test
