#include "client/wire.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>

#include "protocol/codec.hpp"
#include "protocol/stream.hpp"

namespace lunvar::client {

std::shared_ptr<Wire> Wire::Create(Strand strand, asio::ssl::context& context,
                                   Duration writeDeadline) {
  std::shared_ptr<Wire> w(new Wire(strand, context, writeDeadline));
  std::weak_ptr<Wire> weak = w;
  auto expire = [weak] {
    if (auto self = weak.lock()) self->CloseHere();
  };
  w->readDeadline_ = std::make_shared<Deadline>(strand, expire);
  w->writeDeadline_ = std::make_shared<Deadline>(strand, expire);
  return w;
}

Wire::Wire(Strand strand, asio::ssl::context& context, Duration writeDeadline)
    : strand_(strand), stream_(strand, context), mu_(strand), writeLimit_(writeDeadline) {}

void Wire::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseHere(); });
}

void Wire::CloseHere() {
  closed_ = true;
  boost::system::error_code ignored;
  stream_.lowest_layer().close(ignored);
  if (readDeadline_) readDeadline_->Stop();
  if (writeDeadline_) writeDeadline_->Stop();
}

asio::awaitable<Status> Wire::writeLocked(std::span<const uint8_t> frame) {
  co_await mu_.Lock();
  writeDeadline_->Set(writeLimit_);
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(frame.data(), frame.size()),
                                            use_tuple);
  writeDeadline_->Clear();
  mu_.Unlock();
  if (ec) co_return writeDeadline_->Expired() ? TimedOut() : protocol::WriteError(ec);
  if (n != frame.size()) co_return Error("short write");
  co_return Status{};
}

// Callers pass temporaries: `message` is a reference that lives until the
// caller's co_await completes, and it is encoded before the first suspension.
// (GCC 12 destroys prvalues handed to by-value coroutine parameters twice, so
// coroutines here take class types by reference or as moved named values.)
asio::awaitable<Status> Wire::send(const protocol::Message& message) {
  auto frame = protocol::Encode(message);
  if (!frame) co_return frame.error();
  if (strand_.running_in_this_thread()) co_return co_await writeLocked(*frame);
  auto self = shared_from_this();  // alive until the write on the wire's strand is done
  std::vector<uint8_t> owned = std::move(*frame);
  co_return co_await asio::co_spawn(strand_, writeOwned(std::move(owned)), asio::use_awaitable);
}

asio::awaitable<Status> Wire::sendMeta(int32_t type, const protocol::Meta& meta) {
  const protocol::Message message{type, meta, {}};
  co_return co_await send(message);
}

asio::awaitable<Status> Wire::writeOwned(std::vector<uint8_t> frame) {
  co_return co_await writeLocked(frame);
}

asio::awaitable<Status> Wire::sendEncoded(std::span<const uint8_t> frame) {
  co_return co_await writeLocked(frame);
}

asio::awaitable<Status> Wire::read(protocol::Message& message) {
  Status s = co_await protocol::Read(stream_, message);
  if (!s && readDeadline_->Expired()) co_return TimedOut();
  co_return s;
}

namespace {
void SetInt(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}
}  // namespace

void TuneServerSocket(asio::ip::tcp::socket& socket, Duration keepAlive) {
  const int fd = socket.native_handle();
  const int secs = std::max<int>(
      1, static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
  SetInt(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs);
  SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs);
}

void TuneLocalSocket(asio::ip::tcp::socket& socket) {
  SetInt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, 1);
}

}  // namespace lunvar::client
