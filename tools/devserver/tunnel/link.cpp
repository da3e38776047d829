/*
 * Carries framed messages over a TLS connection: TlsConn reads and decodes one frame at a time,
 * and Link sends queued frames from a single writer coroutine. The writer encrypts frames in
 * rounds and flushes each round together. Timers that never expire by themselves serve as signals,
 * where cancelling one wakes its waiter to check the state again.
 */
#include "link.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include "protocol/stream.hpp"

namespace lunvar::devserver {

namespace {

constexpr size_t kRecordPlain = 16 * 1024;   // plaintext of one full TLS record
constexpr size_t kRoundLimit = 1024 * 1024;  // plaintext encrypted per socket write
constexpr size_t kSpareBuffers = 8;

// A TLS failure with what failed; socket errors keep their own text.
Error TlsError(std::string_view what, const boost::system::error_code& ec) {
  if (ec.category() != asio::error::get_ssl_category()) return Error::FromCode(ec);
  return Error(std::string(what) + ": " + ec.message());
}

}  // namespace

asio::awaitable<Status> TlsConn::Handshake() {
  if (auto ec = co_await tls_.Handshake()) co_return TlsError("handshake", ec);
  co_return Status{};
}

asio::awaitable<Status> TlsConn::ReadPlain(uint8_t* dst, size_t size, bool atBoundary) {
  auto [ec, got] = co_await tls_.Read(dst, size);
  if (!ec) co_return Status{};
  // The peer's close_notify, or TCP ending without one.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    // Only an end before the first byte of a frame counts as a normal end of stream. A peer that
    // stops after 2 of the 4 length bytes, or inside a body, gives "unexpected EOF".
    if (got == 0 && atBoundary) co_return Error("EOF", ErrorKind::EndOfStream);
    co_return Error("unexpected EOF");
  }
  co_return TlsError("read", ec);
}

asio::awaitable<Status> TlsConn::ReadFrame(protocol::Message& message) {
  uint8_t lengthBytes[4];
  if (Status s = co_await ReadPlain(lengthBytes, 4, true); !s) co_return s;
  auto length = protocol::DecodeLength(lengthBytes);
  if (!length) co_return length.error();
  std::shared_ptr<uint8_t[]> body(new uint8_t[*length]);
  if (Status s = co_await ReadPlain(body.get(), *length, false); !s) co_return s;
  auto decoded = protocol::DecodeBody(std::move(body), *length, &metaCache_);
  if (!decoded) co_return decoded.error();
  message = std::move(decoded.value());
  co_return Status{};
}

Status TlsConn::Encrypt(const uint8_t* data, size_t size) {
  if (auto ec = tls_.Encrypt(data, size)) return TlsError("write", ec);
  return {};
}

// ---- Link ----------------------------------------------------------------------

void Link::Close() {
  // The exchange lets only the first caller through. The flag is set before the timers are
  // cancelled, so coroutines they wake see the link as closed.
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  conn.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  conn.socket().close(ec);
  wake_.cancel();
  drained_.cancel();
  linger_.cancel();
}

void Link::CloseAfter(Duration d) {
  if (closed_) return;
  linger_.expires_after(d);
  // The handler holds a shared pointer, keeping the link alive until the timer fires or is
  // cancelled. Calling again replaces the delay, because the earlier wait then ends with an error
  // and does nothing.
  linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Close();
  });
}

// Also returns when the link closes, so returning does not prove that there is room.
asio::awaitable<void> Link::WaitBelow(size_t limit) {
  while (!closed_ && queuedBytes_ > limit) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(kTuple);
  }
}

Bytes Link::TakeBuffer(size_t capacity) {
  // Spare buffers too small for the request are dropped along the way, not put back.
  while (!spare_.empty()) {
    Bytes b = std::move(spare_.back());
    spare_.pop_back();
    if (b.capacity >= capacity) {
      b.size = 0;
      return b;
    }
  }
  return Bytes::Allocate(capacity);
}

void Link::Recycle(Bytes b) {
  if (b.capacity >= 64 * 1024 && spare_.size() < kSpareBuffers) spare_.push_back(std::move(b));
}

asio::awaitable<void> Link::WriterLoop() {
  auto self = shared_from_this();
  conn.OnOutput([this] { wake_.cancel(); });
  while (!closed_) {
    if (queue_.empty() && !conn.HasOutput()) {
      // Checked only with nothing left to send, so frames queued before closing still go out.
      if (closing_) {
        Close();
        break;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      continue;
    }
    // Encrypt a round of frames: small ones gathered into full records, large
    // ones straight from their buffers; then one socket write.
    size_t round = 0;
    Status s;
    // The limit is tested before a frame is taken, so a round can exceed it by part of one frame.
    while (!queue_.empty() && round < kRoundLimit && s) {
      Bytes frame = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= frame.size;
      round += frame.size;
      if (frame.size < kRecordPlain) {
        // Gathered frames are not split: after one of 10000 bytes, a second would make 20000, over
        // 16384, so the first is encrypted alone and the second starts the next batch.
        if (plain_.size() + frame.size > kRecordPlain && !plain_.empty()) {
          s = conn.Encrypt(plain_.data(), plain_.size());
          plain_.clear();
        }
        plain_.insert(plain_.end(), frame.data.get(), frame.data.get() + frame.size);
      } else {
        // Gathered bytes go first to keep the frames in queue order.
        if (!plain_.empty()) {
          s = conn.Encrypt(plain_.data(), plain_.size());
          plain_.clear();
        }
        if (s) s = conn.Encrypt(frame.data.get(), frame.size);
      }
      Recycle(std::move(frame));
    }
    if (s && !plain_.empty()) {
      s = conn.Encrypt(plain_.data(), plain_.size());
      plain_.clear();
    }
    // Wakes WaitBelow before the flush, so new frames can be queued while this round is being
    // written.
    drained_.cancel();
    if (!s) {
      Close();
      break;
    }
    if (auto ec = co_await conn.Flush()) Close();
  }
  drained_.cancel();
}

}  // namespace lunvar::devserver
