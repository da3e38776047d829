// A bare protocol client for checking the substitute server on its own: one
// TLS connection, frames sent and received one at a time with a deadline.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "protocol/stream.hpp"
#include "security/tls.hpp"

namespace lunvar::test {

class RawClient {
 public:
  // Connects and completes the handshake; `withCertificate` false presents none.
  explicit RawClient(uint16_t port, bool withCertificate = true) {
    namespace asio = boost::asio;
    if (withCertificate) {
      auto config = security::TLSConfig();
      if (!config) return;
      context_ = config->context;
    } else {
      context_ = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      context_->set_verify_mode(asio::ssl::verify_none);
    }
    stream_.emplace(io_, *context_);
    boost::system::error_code ec;
    stream_->next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return;
    stream_->handshake(asio::ssl::stream_base::client, ec);
    ok_ = !ec;
  }

  bool ok() const { return ok_; }

  Status Send(const protocol::Message& m) {
    auto r = Run<Status>(protocol::Write(*stream_, m));
    return r ? *r : Status(Error("write timed out"));
  }

  Result<protocol::Message> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto r = Run<Result<protocol::Message>>(ReadOne(), timeout);
    return r ? std::move(*r) : Result<protocol::Message>(Error("read timed out"));
  }

  // Frames until one of `type` arrives (skipping others), or an error.
  Result<protocol::Message> ReceiveType(int32_t type) {
    for (;;) {
      auto m = Receive();
      if (!m || m->Type == type) return m;
    }
  }

  void Close() {
    boost::system::error_code ec;
    stream_->next_layer().close(ec);
  }

 private:
  boost::asio::awaitable<Result<protocol::Message>> ReadOne() {
    protocol::Message m;
    Status s = co_await protocol::Read(*stream_, m);
    if (!s) co_return s.error();
    co_return m;
  }

  template <class T>
  std::optional<T> Run(boost::asio::awaitable<T> task,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<T> out;
    boost::asio::co_spawn(io_, std::move(task),
                          [&](std::exception_ptr, T value) { out.emplace(std::move(value)); });
    io_.restart();
    io_.run_for(timeout);
    if (!out) {
      Close();  // the pending operation completes with an error
      io_.restart();
      io_.run();
      out.reset();
    }
    return out;
  }

  boost::asio::io_context io_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream_;
  bool ok_ = false;
};

}  // namespace lunvar::test
