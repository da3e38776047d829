/*
 * Takes a socket already connected to a proxy and negotiates until it carries bytes to the
 * destination, by SOCKS5 or HTTP CONNECT. Both handshakes check the destination before sending
 * anything, then alternate full writes with reads that consume exactly the proxy's answer, because
 * the next byte on the socket belongs to the tunnelled connection. Failures come back as a Status
 * naming the proxy. There is no timer here: a caller that wants a limit has to close the socket,
 * which ends the pending operation with an error.
 */
#include "client/proxy_handshake.hpp"

#include <array>
#include <cstdint>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "client/async.hpp"
#include "common/base64.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"

namespace lunvar::client {
namespace {

using tcp = asio::ip::tcp;
using Bytes = std::vector<uint8_t>;

// A head that fills this much without a blank line ends the read with not_found, reported as an
// unrecognisable answer.
constexpr size_t MaxResponseHead = 16 * 1024;

// What a SOCKS5 reply code means (RFC 1928, section 6).
std::string Socks5Meaning(int code) {
  switch (code) {
    case 1: return "代理服务器故障";
    case 2: return "代理规则不允许";
    case 3: return "网络不可达";
    case 4: return "主机不可达";
    case 5: return "目标拒绝连接";
    case 6: return "TTL 已过期";
    case 7: return "不支持的命令";
    case 8: return "不支持的地址类型";
    default: return "未知应答";
  }
}

// End of file and reset both mean the proxy hung up and get their own sentence; other errors carry
// the system's text.
Error IoError(const ProxyURL& proxy, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset) {
    return Error(ProxyName(proxy) + " 在握手中关闭了连接");
  }
  return Error(ProxyName(proxy) + " 握手失败: " + ec.message());
}

Error Garbled(const ProxyURL& proxy) { return Error(ProxyName(proxy) + " 的应答无法识别"); }

asio::awaitable<boost::system::error_code> Send(tcp::socket& socket, const Bytes& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  co_return ec;
}

// async_read completes only when all size bytes are in or an error occurs, so callers need not
// handle short reads.
asio::awaitable<boost::system::error_code> Receive(tcp::socket& socket, uint8_t* into, size_t size) {
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(into, size), use_tuple);
  co_return ec;
}

void Append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The SOCKS5 address of the destination: an IP literal as such, a name as a
// name for the proxy to resolve.
Result<Bytes> Socks5Address(const std::string& host, const std::string& port) {
  // Layout: type byte, address, then the port high byte first. "example.com" with port 443 gives
  // 3, 11, the eleven letters, 1, 187.
  Bytes out;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec && address.is_v4()) {
    out.push_back(1);
    for (uint8_t b : address.to_v4().to_bytes()) out.push_back(b);
  } else if (!ec && address.is_v6()) {
    out.push_back(4);
    for (uint8_t b : address.to_v6().to_bytes()) out.push_back(b);
  } else {
    // The length travels in a single byte, hence the 255 limit.
    if (host.empty() || host.size() > 255) return Error("目标主机名无效: " + host);
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(host.size()));
    Append(out, host);
  }
  unsigned number = 0;
  for (char c : port) {
    // Testing the value before multiplying keeps it at 655359 or less, so a long run of digits
    // cannot overflow.
    if (c < '0' || c > '9' || number > 65535) return Error("目标端口无效: " + port);
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  // Repeats the range test for the last digit, which the loop has not checked, and refuses port 0.
  if (port.empty() || number == 0 || number > 65535) return Error("目标端口无效: " + port);
  out.push_back(static_cast<uint8_t>(number >> 8));
  out.push_back(static_cast<uint8_t>(number & 0xFF));
  return out;
}

}  // namespace

std::string ProxyName(const ProxyURL& proxy) { return "代理 " + proxy.Address(); }

asio::awaitable<Status> Socks5Handshake(tcp::socket& socket, const ProxyURL& proxy,
                                        const std::string& host, const std::string& port) {
  auto destination = Socks5Address(host, port);
  if (!destination) co_return destination.error();
  // The user name alone decides: a password without one is not offered.
  const bool credentials = !proxy.user.empty();

  // Greeting: the methods offered, no authentication and, with credentials,
  // username/password.
  Bytes greeting = credentials ? Bytes{5, 2, 0, 2} : Bytes{5, 1, 0};
  if (auto ec = co_await Send(socket, greeting)) co_return IoError(proxy, ec);
  std::array<uint8_t, 2> choice{};
  if (auto ec = co_await Receive(socket, choice.data(), choice.size())) co_return IoError(proxy, ec);
  if (choice[0] != 5) co_return Garbled(proxy);
  // 0xFF means none of the offered methods suits the proxy. Choosing 2 when it was not offered is
  // read as a demand for credentials.
  if (choice[1] == 0xFF || (choice[1] == 2 && !credentials)) {
    co_return Error(ProxyName(proxy) +
                    (credentials ? " 不接受用户名密码认证" : " 要求用户名和密码"));
  }
  if (choice[1] == 2) {
    // This exchange has its own version number, 1 rather than 5, which is also what the verdict
    // must begin with.
    Bytes login{1, static_cast<uint8_t>(proxy.user.size())};
    Append(login, proxy.user);
    login.push_back(static_cast<uint8_t>(proxy.password.size()));
    Append(login, proxy.password);
    if (auto ec = co_await Send(socket, login)) co_return IoError(proxy, ec);
    std::array<uint8_t, 2> verdict{};
    if (auto ec = co_await Receive(socket, verdict.data(), verdict.size())) {
      co_return IoError(proxy, ec);
    }
    if (verdict[0] != 1) co_return Garbled(proxy);
    if (verdict[1] != 0) co_return Error(ProxyName(proxy) + " 拒绝了用户名或密码");
  } else if (choice[1] != 0) {
    // Any other method was not offered, so the proxy is not following the protocol.
    co_return Garbled(proxy);
  }

  Bytes request{5, 1, 0};  // CONNECT
  request.insert(request.end(), destination->begin(), destination->end());
  if (auto ec = co_await Send(socket, request)) co_return IoError(proxy, ec);
  // Only these four bytes have a fixed size; the last one, the address type, decides how much
  // follows.
  std::array<uint8_t, 4> head{};
  if (auto ec = co_await Receive(socket, head.data(), head.size())) co_return IoError(proxy, ec);
  if (head[0] != 5) co_return Garbled(proxy);
  if (head[1] != 0) {
    co_return Error(ProxyName(proxy) + " 拒绝连接 " + JoinHostPort(host, port) + ": 应答码 " +
                    std::to_string(head[1]) + "（" + Socks5Meaning(head[1]) + "）");
  }
  // The bound address that follows, read whole so that nothing of it is
  // taken for the server's bytes.
  size_t rest = 0;
  // Address bytes plus two for the port: 6 for IPv4, 18 for IPv6. A name is preceded by its
  // length, so 11 letters leave 13 bytes.
  if (head[3] == 1) {
    rest = 4 + 2;
  } else if (head[3] == 4) {
    rest = 16 + 2;
  } else if (head[3] == 3) {
    uint8_t length = 0;
    if (auto ec = co_await Receive(socket, &length, 1)) co_return IoError(proxy, ec);
    rest = size_t{length} + 2;
  } else {
    co_return Garbled(proxy);
  }
  Bytes bound(rest);
  if (auto ec = co_await Receive(socket, bound.data(), bound.size())) co_return IoError(proxy, ec);
  co_return Status{};
}

asio::awaitable<Status> HttpConnectHandshake(tcp::socket& socket, const ProxyURL& proxy,
                                             const std::string& host, const std::string& port) {
  // A blank or line break in the destination would split the request line or add header lines, so
  // such input fails before anything is sent.
  for (char c : host + port) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F || c == '/' || c == '@') {
      co_return Error("目标地址无效: " + JoinHostPort(host, port));
    }
  }
  const std::string target = JoinHostPort(host, port);
  std::string text = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  // Credentials go out with the first request, without waiting for a 407.
  if (!proxy.user.empty()) {
    text += "Proxy-Authorization: Basic " + Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  text += "\r\n";
  Bytes request(text.begin(), text.end());
  if (auto ec = co_await Send(socket, request)) co_return IoError(proxy, ec);

  asio::streambuf buffer(MaxResponseHead);
  // The length counts up to and including the blank line, but the buffer may hold more, as one
  // read can bring in later bytes too.
  auto [ec, length] = co_await asio::async_read_until(socket, buffer, "\r\n\r\n", use_tuple);
  if (ec == asio::error::not_found) co_return Garbled(proxy);
  if (ec) co_return IoError(proxy, ec);
  // The server speaks only after the client's first TLS bytes: anything
  // beyond the head is not what a proxy sends.
  if (buffer.size() != length) co_return Garbled(proxy);
  const std::string head(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
  // The head ends in a blank line, so the search always finds a line end.
  const std::string line = head.substr(0, head.find("\r\n"));
  // "HTTP/1.1 200 Connection established"
  if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') {
    co_return Garbled(proxy);
  }
  // The three digits sit at positions 9 to 11, after "HTTP/1.1 ", and the length test above
  // guarantees they exist.
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') co_return Garbled(proxy);
    status = status * 10 + (line[i] - '0');
  }
  if (status >= 200 && status < 300) co_return Status{};
  // Keeps the proxy's own reason, for example "HTTP 403 Forbidden".
  const std::string code = "HTTP " + std::string(TrimSpace(line.substr(9)));
  // The same status means missing credentials or refused ones, depending on whether any were sent.
  if (status == 407) {
    co_return Error(ProxyName(proxy) +
                    (proxy.user.empty() ? " 要求用户名和密码（" : " 拒绝了用户名或密码（") + code +
                    "）");
  }
  co_return Error(ProxyName(proxy) + " 拒绝连接 " + target + ": " + code);
}

}  // namespace lunvar::client
