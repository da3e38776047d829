// Windows backend of the sockets facility (see sockets.hpp), on Winsock.
// <winsock2.h> before the headers that build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

#include <boost/asio/error.hpp>

#include "platform/sockets/sockets.hpp"

namespace lunvar::platform::sockets {

namespace {
void SetInt(Native s, int level, int name, int value) {
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}
boost::system::error_code SystemCode(int err) {
  return boost::system::error_code(err, boost::asio::error::get_system_category());
}
}  // namespace

void TuneServer(Native s, std::chrono::seconds keepAlive) {
  // Zero or less becomes 1 second, so the milliseconds below start at 1000; a negative count would
  // turn huge in the unsigned ULONG.
  const int secs = std::max<int>(1, static_cast<int>(keepAlive.count()));
  SetInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
  // Keep-alive on with its first probe and interval (milliseconds here).
  tcp_keepalive settings{1, static_cast<ULONG>(secs) * 1000, static_cast<ULONG>(secs) * 1000};
  // WSAIoctl needs a place for the byte count when no overlapped structure is given, though the
  // count is not used.
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &settings, sizeof settings, nullptr, 0, &returned, nullptr,
             nullptr);
}

void TuneLocal(Native s) {
  SetInt(s, IPPROTO_TCP, TCP_NODELAY, 1);
}

Start StartConnect(Native s, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error) {
  if (::connect(s, endpoint.data(), static_cast<int>(endpoint.size())) == 0)
    return Start::Connected;
  // Read at once, before another Winsock call can replace the thread's last error.
  const int err = ::WSAGetLastError();
  // For a connect under way Winsock answers WSAEWOULDBLOCK where Linux gives EINPROGRESS.
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return Start::Pending;
  error = SystemCode(err);
  return Start::Failed;
}

bool FinishedNow(Native s) {
  WSAPOLLFD ready{s, POLLOUT, 0};
  return ::WSAPoll(&ready, 1, 0) == 1;
}

bool ReadableNow(Native s) {
  // POLLHUP and POLLERR are reported unasked, so they make the count 1 too; a failed WSAPoll gives
  // -1 and so false.
  WSAPOLLFD ready{s, POLLRDNORM, 0};
  return ::WSAPoll(&ready, 1, 0) == 1;
}

boost::system::error_code PendingResult(Native s) {
  // Takes the last error if the query itself fails, so the caller sees a failure rather than 0.
  int error = 0;
  int length = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0)
    error = ::WSAGetLastError();
  return SystemCode(error);
}

}  // namespace lunvar::platform::sockets
