// One TLS connection of the substitute server: frames are read by one
// coroutine and written by one writer coroutine that drains a queue, all on
// the link's strand. Small queued frames are coalesced into one write; large
// ones are written from their own buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/result.hpp"
#include "common/timings.hpp"
#include "protocol/codec.hpp"
#include "tunnel_server.hpp"

namespace lunvar::devserver {

namespace asio = boost::asio;
using Strand = asio::strand<asio::io_context::executor_type>;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// An owned, uninitialised byte buffer.
struct Bytes {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
  size_t capacity = 0;

  static Bytes Allocate(size_t capacity) {
    Bytes b;
    b.data.reset(new uint8_t[capacity]);
    b.capacity = capacity;
    return b;
  }
};

// The whole frame of `message` in one buffer.
Result<Bytes> EncodeFrame(const protocol::Message& message);

class Link : public std::enable_shared_from_this<Link> {
 public:
  using Stream = asio::ssl::stream<asio::ip::tcp::socket>;

  Link(uint64_t id, Strand strand, asio::ssl::context& context)
      : id(id),
        strand(strand),
        stream(asio::ip::tcp::socket(strand), context),
        wake_(strand),
        drained_(strand),
        linger_(strand) {}

  const uint64_t id;
  const Strand strand;
  Stream stream;
  std::atomic<ConnKind> kind{ConnKind::Unknown};
  std::atomic<bool> identified{false};  // the first frame said what this link is

  // The rest runs on the strand.
  void Send(Bytes frame) {
    if (closed_ || closing_) return;
    queuedBytes_ += frame.size;
    queue_.push_back(std::move(frame));
    wake_.cancel();
  }
  void Send(const protocol::Message& message) {
    if (auto frame = EncodeFrame(message)) Send(std::move(frame.value()));
  }
  // Closes at once; pending operations fail.
  void Close() {
    if (closed_.exchange(true)) return;
    boost::system::error_code ec;
    stream.lowest_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    stream.lowest_layer().close(ec);
    wake_.cancel();
    drained_.cancel();
    linger_.cancel();
  }
  // Closes once every queued frame is written.
  void CloseAfterFlush() {
    closing_ = true;
    if (queue_.empty()) Close();
    wake_.cancel();
  }
  // Closes after `d` unless closed before.
  void CloseAfter(Duration d) {
    if (closed_) return;
    linger_.expires_after(d);
    linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Close();
    });
  }
  bool closed() const { return closed_; }
  size_t queued() const { return queuedBytes_; }

  // Waits until at most `limit` bytes are queued or the link is closed.
  asio::awaitable<void> WaitBelow(size_t limit) {
    while (!closed_ && queuedBytes_ > limit) {
      drained_.expires_at(asio::steady_timer::time_point::max());
      co_await drained_.async_wait(kTuple);
    }
  }

  // A buffer of at least `capacity` bytes, reused from written frames when possible.
  Bytes TakeBuffer(size_t capacity) {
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

  asio::awaitable<void> WriterLoop() {
    auto self = shared_from_this();
    while (!closed_) {
      if (queue_.empty()) {
        if (closing_) {
          Close();
          break;
        }
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        continue;
      }
      Bytes frame = Next();
      auto [ec, n] =
          co_await asio::async_write(stream, asio::buffer(frame.data.get(), frame.size), kTuple);
      queuedBytes_ -= frame.size;
      Recycle(std::move(frame));
      drained_.cancel();
      if (ec) Close();
    }
    drained_.cancel();
  }

 private:
  static constexpr size_t kCoalesceBelow = 64 * 1024;  // frames smaller than this are merged
  static constexpr size_t kCoalesceUpTo = 256 * 1024;  // into writes of at most this much
  static constexpr size_t kSpareBuffers = 8;

  // The front frame, or several small ones merged into one buffer.
  Bytes Next() {
    Bytes first = std::move(queue_.front());
    queue_.pop_front();
    if (first.size >= kCoalesceBelow || queue_.empty() || queue_.front().size >= kCoalesceBelow) {
      return first;
    }
    size_t total = first.size;
    size_t count = 0;
    for (const Bytes& b : queue_) {
      if (b.size >= kCoalesceBelow || total + b.size > kCoalesceUpTo) break;
      total += b.size;
      ++count;
    }
    Bytes merged = TakeBuffer(std::max(total, kCoalesceUpTo));
    std::memcpy(merged.data.get(), first.data.get(), first.size);
    merged.size = first.size;
    Recycle(std::move(first));
    for (size_t i = 0; i < count; ++i) {
      Bytes& b = queue_.front();
      std::memcpy(merged.data.get() + merged.size, b.data.get(), b.size);
      merged.size += b.size;
      Recycle(std::move(b));
      queue_.pop_front();
    }
    return merged;
  }

  void Recycle(Bytes b) {
    if (b.capacity >= kCoalesceBelow && spare_.size() < kSpareBuffers)
      spare_.push_back(std::move(b));
  }

  asio::steady_timer wake_;
  asio::steady_timer drained_;
  asio::steady_timer linger_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> spare_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace lunvar::devserver
