// One TLS connection of the substitute server.
//
// TlsConn is the server side of the shared memory-BIO transport
// (security/tls_transport.hpp): ciphertext is read from the socket in chunks
// of up to 256 KiB and written in one socket write per batch of frames.
// Frames are read by one coroutine and written by one writer coroutine that
// drains a queue, all on the link's strand; small queued frames are
// coalesced into one TLS record.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/result.hpp"
#include "common/timings.hpp"
#include "protocol/codec.hpp"
#include "security/tls_transport.hpp"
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

// Server side of one TLS connection with the server's error texts;
// everything runs on one strand.
class TlsConn {
 public:
  TlsConn(Strand strand, SSL_CTX* context)
      : tls_(strand, context, security::TlsTransport::Role::Server) {}

  asio::ip::tcp::socket& socket() { return tls_.socket(); }
  SSL* ssl() { return tls_.native_handle(); }

  asio::awaitable<Status> Handshake();
  // One frame; "EOF" when the peer ended the stream at a frame boundary.
  asio::awaitable<Status> ReadFrame(protocol::Message& message);
  // Encrypts into the outgoing buffer; nothing is written yet.
  Status Encrypt(const uint8_t* data, size_t size);
  bool HasOutput() const { return tls_.HasOutput(); }
  // Writes all encrypted bytes so far in one socket write.
  asio::awaitable<boost::system::error_code> Flush() { return tls_.Flush(); }
  // Called when reading produced bytes to send (TLS alerts, key updates).
  void OnOutput(std::function<void()> f) { tls_.onOutput = std::move(f); }

 private:
  asio::awaitable<Status> ReadPlain(uint8_t* dst, size_t size, bool atBoundary);

  security::TlsTransport tls_;
  protocol::MetaCache metaCache_;  // payload frames repeat their metadata
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  Link(uint64_t id, Strand strand, SSL_CTX* context)
      : id(id),
        strand(strand),
        conn(strand, context),
        wake_(strand),
        drained_(strand),
        linger_(strand) {}

  const uint64_t id;
  const Strand strand;
  TlsConn conn;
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
  void Close();
  // Closes once every queued frame is written.
  void CloseAfterFlush() {
    closing_ = true;
    wake_.cancel();
  }
  // Closes after `d` unless closed before.
  void CloseAfter(Duration d);
  bool closed() const { return closed_; }
  size_t queued() const { return queuedBytes_; }

  // Waits until at most `limit` bytes are queued or the link is closed.
  asio::awaitable<void> WaitBelow(size_t limit);
  // A buffer of at least `capacity` bytes, reused from written frames when possible.
  Bytes TakeBuffer(size_t capacity);
  asio::awaitable<void> WriterLoop();

 private:
  void Recycle(Bytes b);

  asio::steady_timer wake_;
  asio::steady_timer drained_;
  asio::steady_timer linger_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> spare_;
  std::vector<uint8_t> plain_;  // small frames gathered into one record
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace lunvar::devserver
