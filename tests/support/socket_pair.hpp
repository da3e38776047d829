// Two connected stream sockets for tests: a local socket pair where the
// system has them (Windows has local sockets but no pairs), else a TCP
// connection on loopback.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace lunvar::test {

#if defined(BOOST_ASIO_HAS_LOCAL_SOCKETS) && !defined(_WIN32)
using PairSocket = boost::asio::local::stream_protocol::socket;

inline void ConnectPair(PairSocket& a, PairSocket& b) {
  boost::asio::local::connect_pair(a, b);
}
#else
using PairSocket = boost::asio::ip::tcp::socket;

inline void ConnectPair(PairSocket& a, PairSocket& b) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(a.get_executor(), {ip::address_v4::loopback(), 0});
  a.connect(acceptor.local_endpoint());
  acceptor.accept(b);
}
#endif

}  // namespace lunvar::test
