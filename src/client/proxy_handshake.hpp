// The two proxy handshakes that turn a TCP connection to a proxy into a
// tunnel to host:port: SOCKS5 (no authentication or username/password, the
// host name resolved by the proxy) and HTTP CONNECT (Basic credentials).
// They run on the socket's strand; the caller bounds them in time. Error
// texts name the proxy by host:port only, never its credentials.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/proxy_url.hpp"
#include "common/result.hpp"

namespace lunvar::client {

boost::asio::awaitable<Status> Socks5Handshake(boost::asio::ip::tcp::socket& socket,
                                               const ProxyURL& proxy, const std::string& host,
                                               const std::string& port);

boost::asio::awaitable<Status> HttpConnectHandshake(boost::asio::ip::tcp::socket& socket,
                                                    const ProxyURL& proxy, const std::string& host,
                                                    const std::string& port);

// "代理 host:port", the start of every proxy error.
std::string ProxyName(const ProxyURL& proxy);

}  // namespace lunvar::client
