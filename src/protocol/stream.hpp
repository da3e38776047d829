// Write and Read of whole frames on any Asio async stream (TLS streams,
// plain sockets, in-memory test streams), as C++20 coroutines.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/codec.hpp"

namespace lunvar::protocol {

// Maps a failed read to the stream-end texts: "EOF" when the stream ended
// before the first byte of a read, "unexpected EOF" within it.
inline Error ReadError(const boost::system::error_code& ec, size_t bytesRead) {
  const bool ended = ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated;
  if (!ended) return Error::FromCode(ec);
  if (bytesRead == 0) return Error("EOF", ErrorKind::EndOfStream);
  return Error("unexpected EOF");
}

inline Error WriteError(const boost::system::error_code& ec) { return Error::FromCode(ec); }

template <class Stream>
boost::asio::awaitable<Status> Write(Stream& stream, const Message& message) {
  auto frame = Encode(message);
  if (!frame) co_return frame.error();
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(*frame),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return WriteError(ec);
  if (n != frame->size()) co_return Error("short write");
  co_return Status{};
}

template <class Stream>
boost::asio::awaitable<Status> Read(Stream& stream, Message& message) {
  namespace asio = boost::asio;
  uint8_t lengthBytes[4];
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(lengthBytes),
                                           asio::as_tuple(asio::use_awaitable));
  if (ec) co_return ReadError(ec, n);
  auto length = DecodeLength(lengthBytes);
  if (!length) co_return length.error();
  std::shared_ptr<uint8_t[]> body(new uint8_t[*length]);
  auto [ec2, n2] = co_await asio::async_read(stream, asio::buffer(body.get(), *length),
                                             asio::as_tuple(asio::use_awaitable));
  if (ec2) co_return ReadError(ec2, n2);
  auto decoded = DecodeBody(std::move(body), *length);
  if (!decoded) co_return decoded.error();
  message = std::move(decoded.value());
  co_return Status{};
}

}  // namespace lunvar::protocol
