// Linux backend of the sockets facility (see sockets.hpp).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include <boost/asio/error.hpp>

#include "platform/sockets/sockets.hpp"

namespace lunvar::platform::sockets {

namespace {
// Best effort: the result is not looked at, so an option the kernel refuses keeps its old value.
void SetInt(Native fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}
boost::system::error_code SystemCode(int err) {
  return boost::system::error_code(err, boost::asio::error::get_system_category());
}
}  // namespace

void TuneServer(Native fd, std::chrono::seconds keepAlive) {
  // Zero or a negative value becomes 1, as the kernel refuses TCP_KEEPIDLE and TCP_KEEPINTVL below
  // one second.
  const int secs = std::max<int>(1, static_cast<int>(keepAlive.count()));
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

void TuneLocal(Native fd) {
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
}

Start StartConnect(Native fd, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error) {
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0)
    return Start::Connected;
  // A connect interrupted by a signal goes on in the kernel, so EINTR is waited out like
  // EINPROGRESS, not retried.
  if (errno == EINPROGRESS || errno == EINTR) return Start::Pending;
  error = SystemCode(errno);
  return Start::Failed;
}

bool FinishedNow(Native fd) {
  // Timeout 0 looks without waiting. POLLERR and POLLHUP are reported unasked, so a failed connect
  // counts too.
  pollfd ready{fd, POLLOUT, 0};
  return ::poll(&ready, 1, 0) == 1;
}

bool ReadableNow(Native fd) {
  pollfd ready{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&ready, 1, 0) == 1;
}

boost::system::error_code PendingResult(Native fd) {
  // Reading SO_ERROR also clears it, so a failure is reported once; 0 makes a code that tests as
  // no error.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  return SystemCode(error);
}

}  // namespace lunvar::platform::sockets
