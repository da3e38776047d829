// A loopback TCP port on which connects are refused for the rest of the
// process: bound but never listening, and held, so that no other test
// running meanwhile can start listening on it.
#pragma once

#include <cstdint>

#include "bsd_sockets.hpp"

namespace lunvar::test {

inline uint16_t HeldDeadPort() {
  const int fd = static_cast<int>(::socket(AF_INET, SOCK_STREAM, 0));  // never closed: the port stays taken
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

}  // namespace lunvar::test
