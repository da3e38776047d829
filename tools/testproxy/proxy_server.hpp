// A small SOCKS5 / HTTP CONNECT proxy on loopback for tests and the demo:
// it relays, or refuses in the way it is told to (credentials, destination),
// closes in the middle of the handshake, or never answers. It runs on a
// thread of its own and stops when destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lunvar::testproxy {

enum class Kind { Socks5, HttpConnect };

enum class Behaviour {
  Relay,              // checks the credentials (when it has some), then relays
  RefuseDestination,  // answers the connect request with `refuseCode`
  CloseMidHandshake,  // reads the client's first message and closes
  Silent,             // accepts and reads, never answers
};

struct Options {
  Kind kind = Kind::Socks5;
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: an ephemeral port
  // When `user` is set the proxy wants these credentials (SOCKS5 method 2,
  // HTTP Basic) and refuses any others.
  std::string user, password;
  Behaviour behaviour = Behaviour::Relay;
  int refuseCode = 0;  // SOCKS5 reply code (default 2) or HTTP status (default 403)
};

class ProxyServer {
 public:
  static Result<std::unique_ptr<ProxyServer>> Start(Options options);
  ~ProxyServer();

  uint16_t port() const;
  // "socks5://[user:password@]127.0.0.1:port" or "http://…".
  std::string url() const;
  // The destinations asked for so far ("host:port" as the client sent them),
  // and the relays that were set up.
  std::vector<std::string> destinations() const;
  int relayed() const;

  struct Impl;

 private:
  explicit ProxyServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lunvar::testproxy
