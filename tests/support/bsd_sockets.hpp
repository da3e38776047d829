// The BSD socket calls of the tests' plain loopback peers, on POSIX and on
// Winsock: the headers, and small functions for the calls whose names or
// error reporting differ.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace lunvar::test::bsd {

#ifdef _WIN32
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
inline int Close(int fd) {
  return ::closesocket(static_cast<SOCKET>(fd));
}
inline int Poll(pollfd* fds, unsigned long n, int timeoutMs) {
  return ::WSAPoll(fds, n, timeoutMs);
}
// The last call failed only for now: try again once the socket is ready.
inline bool Retry() {
  const int e = ::WSAGetLastError();
  return e == WSAEWOULDBLOCK || e == WSAEINTR;
}
inline void SetNonBlocking(int fd) {
  u_long on = 1;
  ::ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on);
}
#else
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline int Close(int fd) {
  return ::close(fd);
}
inline int Poll(pollfd* fds, nfds_t n, int timeoutMs) {
  return ::poll(fds, n, timeoutMs);
}
inline bool Retry() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}
inline void SetNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}
#endif

// One socket of a Poll call (Winsock's descriptor type is wider than int).
inline pollfd PollFor(int fd, short events) {
  pollfd p{};
  p.fd = fd;
  p.events = events;
  return p;
}

}  // namespace lunvar::test::bsd
