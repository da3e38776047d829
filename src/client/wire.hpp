// wire: one TLS connection to a tunnel server whose frame writes are
// serialised, with read and write deadlines whose expiry closes it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "client/async.hpp"
#include "security/tls_transport.hpp"
#include "common/result.hpp"
#include "protocol/codec.hpp"
#include "protocol/message.hpp"

namespace lunvar::client {

class Wire : public Closer, public std::enable_shared_from_this<Wire> {
 public:
  // Created on `strand` around a connected socket; every operation except
  // Close runs there.
  static std::shared_ptr<Wire> Create(Strand strand, asio::ip::tcp::socket connected,
                                      asio::ssl::context& context, Duration writeDeadline);

  // For the dialler: the socket, the TLS object to prepare, then the client
  // handshake.
  asio::ip::tcp::socket& socket() { return link_.socket(); }
  SSL* native_handle() { return link_.native_handle(); }
  asio::awaitable<boost::system::error_code> handshake();
  const Strand& strand() const { return strand_; }

  // Writes one frame under the write lock with the write deadline. Callable
  // from any strand: it hops to the wire's own when needed.
  asio::awaitable<Status> send(const protocol::Message& message);
  // A frame of `type` carrying `meta` and no payload.
  asio::awaitable<Status> sendMeta(int32_t type, const protocol::Meta& meta);
  // The same for a frame already encoded in `frame` (the relay's data path).
  asio::awaitable<Status> sendEncoded(std::span<const uint8_t> frame);
  // Reads one frame; the caller sets the read deadline first. The deadline
  // ends only this read: it is cleared when the read completes.
  asio::awaitable<Status> read(protocol::Message& message);

  // For a connection dialled ahead of its use: completes when the server
  // sends anything or ends the stream, or when `idle` passes (which closes
  // it): an error, the connection is then unusable. Or when stopWatch ends
  // it with nothing received: OK, the connection is as it was. What the TLS
  // layer handles by itself meanwhile (session tickets) is taken in.
  asio::awaitable<Status> watch(Duration idle);
  // Ends the watch's socket read if one is pending. The watch may go on to
  // wait again (a TLS record it just got was not all): call it until the
  // watch has ended, letting the strand run in between.
  void stopWatch();
  // Whether the socket holds bytes (or the end of the stream) not yet read.
  bool pendingInput();

  void SetReadDeadline(Duration d) { readDeadline_->Set(d); }
  void SetReadDeadlineAt(Clock::time_point t) { readDeadline_->SetAt(t); }

  // Closes the connection from any thread; pending operations fail.
  void Close() override;
  // The same, closing for `cause`: pending and later reads and writes fail
  // with it rather than with the platform's "operation aborted".
  void CloseFor(Error cause);
  bool closed() const { return closed_; }

 private:
  Wire(Strand strand, asio::ip::tcp::socket connected, asio::ssl::context& context,
       Duration writeDeadline);
  asio::awaitable<Status> writeLocked(std::span<const uint8_t> frame);
  asio::awaitable<Status> writeOwned(std::vector<uint8_t> frame);
  asio::awaitable<Status> readFrame(protocol::Message& message);
  asio::awaitable<void> flushOutput(std::shared_ptr<Wire> self);
  void scheduleFlush();
  std::shared_ptr<uint8_t[]> bodyBuffer(size_t size);
  void CloseHere(std::optional<Error> cause = std::nullopt);
  // The error of a failed operation: the close's cause when the wire closed itself.
  Error failure(Error platform) const;

  Strand strand_;
  security::TlsTransport link_;
  StrandMutex mu_;
  Duration writeLimit_;
  std::shared_ptr<Deadline> readDeadline_;
  std::shared_ptr<Deadline> writeDeadline_;
  // Frame bodies read into again once no message refers to them: two, so
  // that the next frame has one while a relay still writes the previous
  // frame's payload.
  struct Body {
    std::shared_ptr<uint8_t[]> data;
    size_t capacity = 0;
  };
  Body bodies_[2];
  protocol::MetaCache metaCache_;  // payload frames repeat their metadata
  bool flushScheduled_ = false;
  std::optional<Error> closeCause_;
  bool reading_ = false;  // a frame read is pending: only then may the read deadline close
  bool watchStopped_ = false;
  std::atomic<bool> closed_{false};
};

// Options every connection to a tunnel server gets: no Nagle, keep-alive
// probes after `keepAlive` idle and every `keepAlive` after that.
void TuneServerSocket(asio::ip::tcp::socket& socket, Duration keepAlive);
void TuneLocalSocket(asio::ip::tcp::socket& socket);

}  // namespace lunvar::client
