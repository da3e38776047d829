#include "client/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>

#include "platform/sockets/sockets.hpp"
#include "protocol/codec.hpp"
#include "protocol/stream.hpp"

namespace lunvar::client {

namespace {
// Frame bodies up to this size are read into one buffer again and again.
constexpr size_t KeptBody = 1024 * 1024;
}  // namespace

std::shared_ptr<Wire> Wire::Create(Strand strand, asio::ip::tcp::socket connected,
                                   asio::ssl::context& context, Duration writeDeadline) {
  std::shared_ptr<Wire> w(new Wire(strand, std::move(connected), context, writeDeadline));
  std::weak_ptr<Wire> weak = w;
  w->readDeadline_ = std::make_shared<Deadline>(strand, [weak] {
    if (auto self = weak.lock(); self && self->reading_) self->CloseHere(TimedOut());
  });
  w->writeDeadline_ = std::make_shared<Deadline>(strand, [weak] {
    if (auto self = weak.lock()) self->CloseHere(TimedOut());
  });
  // Runs inside the wire's own reads, while the wire is alive.
  w->link_.onOutput = [wire = w.get()] { wire->scheduleFlush(); };
  return w;
}

Wire::Wire(Strand strand, asio::ip::tcp::socket connected, asio::ssl::context& context,
           Duration writeDeadline)
    : strand_(strand),
      link_(strand, context.native_handle(), security::TlsTransport::Role::Client),
      mu_(strand),
      writeLimit_(writeDeadline) {
  link_.socket() = std::move(connected);
}

asio::awaitable<boost::system::error_code> Wire::handshake() {
  co_return co_await link_.Handshake();
}

void Wire::Close() {
  asio::dispatch(strand_, [self = shared_from_this()] { self->CloseHere(); });
}

void Wire::CloseFor(Error cause) {
  asio::dispatch(strand_, [self = shared_from_this(), cause = std::move(cause)]() mutable {
    self->CloseHere(std::move(cause));
  });
}

void Wire::CloseHere(std::optional<Error> cause) {
  if (cause && !closed_ && !closeCause_) closeCause_ = std::move(cause);
  closed_ = true;
  link_.Close();
  if (readDeadline_) readDeadline_->Stop();
  if (writeDeadline_) writeDeadline_->Stop();
}

asio::awaitable<Status> Wire::writeLocked(std::span<const uint8_t> frame) {
  co_await mu_.Lock();
  writeDeadline_->Set(writeLimit_);
  const auto ec = co_await link_.Write(frame.data(), frame.size());
  writeDeadline_->Clear();
  mu_.Unlock();
  if (ec) co_return writeDeadline_->Expired() ? TimedOut() : failure(protocol::WriteError(ec));
  co_return Status{};
}

Error Wire::failure(Error platform) const { return closeCause_ ? *closeCause_ : platform; }

// What a read left to write (an alert, a key update answer) goes out under
// the write lock, behind the frame being written, if any.
void Wire::scheduleFlush() {
  if (flushScheduled_ || closed_) return;
  flushScheduled_ = true;
  auto self = shared_from_this();
  asio::co_spawn(strand_, flushOutput(std::move(self)), asio::detached);
}

asio::awaitable<void> Wire::flushOutput(std::shared_ptr<Wire> self) {
  (void)self;  // keeps the wire alive until the flush is done
  co_await mu_.Lock();
  flushScheduled_ = false;
  if (link_.HasOutput()) {
    writeDeadline_->Set(writeLimit_);
    (void)co_await link_.Flush();  // a failure shows on the reader's side
    writeDeadline_->Clear();
  }
  mu_.Unlock();
}

// Callers pass temporaries: `message` is a reference that lives until the
// caller's co_await completes, and it is encoded before the first suspension.
// (GCC 12 destroys prvalues handed to by-value coroutine parameters twice, so
// coroutines here take class types by reference or as moved named values.)
asio::awaitable<Status> Wire::send(const protocol::Message& message) {
  auto frame = protocol::Encode(message);
  if (!frame) co_return frame.error();
  // The caller's own executor decides, not the thread: a coroutine of another
  // strand can be resumed inside this strand's turn (a completion dispatched
  // from here), and must still hop.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  if (caller == asio::any_io_executor(strand_)) co_return co_await writeLocked(*frame);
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

// A buffer for a frame body of `size` bytes: one of the wire's own that no
// message still refers to, so that every message's payload stays valid while
// it is held.
std::shared_ptr<uint8_t[]> Wire::bodyBuffer(size_t size) {
  Body* unused = nullptr;
  for (Body& b : bodies_) {
    if (b.data && b.data.use_count() > 1) continue;
    if (b.data && b.capacity >= size) return b.data;
    if (unused == nullptr) unused = &b;
  }
  const size_t capacity = (size + 4095) & ~size_t{4095};
  std::shared_ptr<uint8_t[]> fresh(new uint8_t[capacity]);
  if (unused != nullptr && capacity <= KeptBody) *unused = Body{fresh, capacity};
  return fresh;
}

// As protocol::Read: "EOF" when the stream ends before the first byte of
// either read, "unexpected EOF" within one.
asio::awaitable<Status> Wire::readFrame(protocol::Message& message) {
  uint8_t lengthBytes[4];
  auto [ec, n] = co_await link_.Read(lengthBytes, sizeof lengthBytes);
  if (ec) co_return protocol::ReadError(ec, n);
  auto length = protocol::DecodeLength(lengthBytes);
  if (!length) co_return length.error();
  std::shared_ptr<uint8_t[]> body = bodyBuffer(*length);
  auto [ec2, n2] = co_await link_.Read(body.get(), *length);
  if (ec2) co_return protocol::ReadError(ec2, n2);
  auto decoded = protocol::DecodeBody(std::move(body), *length, &metaCache_);
  if (!decoded) co_return decoded.error();
  message = std::move(decoded.value());
  co_return Status{};
}

asio::awaitable<Status> Wire::read(protocol::Message& message) {
  reading_ = true;
  Status s = co_await readFrame(message);
  reading_ = false;
  readDeadline_->Clear();
  if (!s && readDeadline_->Expired()) co_return TimedOut();
  if (!s) co_return failure(s.error());
  co_return s;
}

asio::awaitable<Status> Wire::watch(Duration idle) {
  watchStopped_ = false;
  readDeadline_->Set(idle);
  reading_ = true;
  uint8_t byte = 0;
  auto [ec, n] = co_await link_.Read(&byte, 1);
  reading_ = false;
  readDeadline_->Clear();
  if (n > 0) co_return Error("unexpected data before the registration");
  if (watchStopped_ && ec == asio::error::operation_aborted && !closed_) co_return Status{};
  if (readDeadline_->Expired()) co_return TimedOut();
  co_return failure(protocol::ReadError(ec, 0));
}

void Wire::stopWatch() {
  watchStopped_ = true;
  boost::system::error_code ignored;
  link_.socket().cancel(ignored);  // a pending socket read ends with operation_aborted
}

bool Wire::pendingInput() { return platform::sockets::ReadableNow(link_.socket().native_handle()); }

void TuneServerSocket(asio::ip::tcp::socket& socket, Duration keepAlive) {
  platform::sockets::TuneServer(socket.native_handle(),
                                std::chrono::duration_cast<std::chrono::seconds>(keepAlive));
}

void TuneLocalSocket(asio::ip::tcp::socket& socket) {
  platform::sockets::TuneLocal(socket.native_handle());
}

}  // namespace lunvar::client
