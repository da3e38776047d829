// Socket options and the fast connect of the engine, on the native handle of
// an Asio TCP socket. One backend per OS (sockets_linux.cpp, sockets_windows.cpp).
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace lunvar::platform::sockets {

using Native = boost::asio::ip::tcp::socket::native_handle_type;

// No Nagle delay; keep-alive on, first probe and interval `keepAlive` (at
// least a second).
void TuneServer(Native socket, std::chrono::seconds keepAlive);

// No Nagle delay.
void TuneLocal(Native socket);

// How a non-blocking connect started.
enum class Start {
  Connected,  // established already (loopback)
  Pending,    // in progress: wait until writable, then PendingResult
  Failed,     // refused at once: the error is set
};

// Starts connecting the open, non-blocking socket to `endpoint`.
Start StartConnect(Native socket, const boost::asio::ip::tcp::endpoint& endpoint,
                   boost::system::error_code& error);

// True when the pending connect has finished (either way) right now.
bool FinishedNow(Native socket);

// The outcome of a finished connect (SO_ERROR).
boost::system::error_code PendingResult(Native socket);

// True when a read would not wait right now: bytes, the peer's end of the
// stream or an error are waiting.
bool ReadableNow(Native socket);

}  // namespace lunvar::platform::sockets
