/*
 * Runs the server side of TLS by hand over a non-blocking socket. Incoming bytes go from recv into
 * in_, through SSL_read into inbox_, and are cut into frames there; outgoing ones go from
 * SSL_write into out_, then outbox_, then send. When an SSL call cannot finish, Pump moves bytes
 * in the direction it asks for and the caller repeats the call. RawTlsPeer owns the listening
 * socket and the TLS context, and hands out connections whose handshake is done.
 */
#include "support/raw_tls_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/build_settings.hpp"
#include "protocol/codec.hpp"

namespace lunvar::test {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `fd` until `deadline`.
bool Ready(int fd, short events, Clock::time_point deadline) {
  // The time left is worked out anew on each round, so an interrupted poll does not extend the
  // wait. It is cut to whole milliseconds: with 0.4 ms left, poll gets 0 and the loop turns until
  // the deadline has really passed.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    // Errors and hang-ups count as ready too; the caller's next send or recv reports them.
    if (r > 0) return true;
    if (r == 0 && Clock::now() >= deadline) return false;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// ---- RawTlsConn ----------------------------------------------------------------

RawTlsConn::RawTlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(in_, -1);  // an empty input means "want more", not the end
  SSL_set_bio(ssl_, in_, out_);     // the SSL object owns both now
  SSL_set_accept_state(ssl_);
}

RawTlsConn::~RawTlsConn() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool RawTlsConn::Flush(Clock::time_point deadline) {
  char buf[16384];
  // Empties out_ behind what an earlier call left in outbox_, so TLS records keep their order on
  // the wire.
  for (int n; (n = BIO_read(out_, buf, sizeof buf)) > 0;) outbox_.append(buf, size_t(n));
  while (!outbox_.empty()) {
    const ssize_t n = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      // send may take only part: after 1000 of 3000 bytes, the last 2000 stay queued, also when
      // the deadline then ends the call.
      outbox_.erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!Ready(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
  return true;
}

bool RawTlsConn::Fill(Clock::time_point deadline) {
  if (ended_) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // One successful recv is enough, as the caller tries its SSL call again and comes back if the
    // record is still incomplete.
    if (n > 0) {
      BIO_write(in_, buf, int(n));
      return true;
    }
    if (n == 0) {
      // The end is remembered, so later calls fail at once without touching the socket.
      ended_ = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ended_ = true;
      return false;
    }
    if (!Ready(fd_, POLLIN, deadline)) return false;
  }
}

bool RawTlsConn::Pump(int ret, Clock::time_point deadline) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      // Output goes first: the client may be waiting for it before it sends what we want to read,
      // and both sides would then wait until the deadline.
      return Flush(deadline) && Fill(deadline);
    case SSL_ERROR_WANT_WRITE:
      return Flush(deadline);
    default:
      // SSL_get_error also looks at the thread's error queue, so an entry left here could spoil
      // the verdict on a later call.
      ERR_clear_error();
      Flush(deadline);  // an alert we produced still goes out
      return false;
  }
}

bool RawTlsConn::Handshake(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const int r = SSL_do_handshake(ssl_);
    // The step that completes the handshake can itself leave output in out_.
    if (r == 1) return Flush(deadline);
    if (!Pump(r, deadline)) return false;
  }
}

bool RawTlsConn::WriteBytes(std::string_view bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // The output is a memory buffer: a write only fails on a broken session.
    const int n = SSL_write(ssl_, bytes.data(), int(std::min<size_t>(bytes.size(), 1 << 20)));
    if (n <= 0) {
      if (!Pump(n, deadline)) return false;
      continue;
    }
    // Long input goes in pieces of at most 1 MiB, each flushed before the next is encrypted: 2.5
    // MiB takes three rounds.
    bytes.remove_prefix(size_t(n));
    if (!Flush(deadline)) return false;
  }
  // With empty input this still sends what an earlier call left queued.
  return Flush(deadline);
}

bool RawTlsConn::WriteFrame(const protocol::Message& message, std::chrono::milliseconds timeout) {
  auto frame = protocol::Encode(message);
  if (!frame) return false;
  return WriteBytes({reinterpret_cast<const char*>(frame->data()), frame->size()}, timeout);
}

std::optional<protocol::Message> RawTlsConn::ReadFrame(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Decoding comes before reading because one read can bring several frames; the second is then
    // returned without waiting on the socket.
    const auto d = protocol::DecodeFrame(
        {reinterpret_cast<const uint8_t*>(inbox_.data()), inbox_.size()});
    if (d.state == protocol::Decoded::State::Frame) {
      inbox_.erase(0, d.consumed);
      return d.message;
    }
    if (d.state == protocol::Decoded::State::Failed) return std::nullopt;
    char buf[65536];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, size_t(n));
      continue;
    }
    if (!Pump(n, deadline)) return std::nullopt;
  }
}

std::optional<protocol::Message> RawTlsConn::ReadFrameOfType(int32_t type,
                                                             std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each read gets only the time left, so a run of frames of other types cannot stretch the
    // total.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto m = ReadFrame(left);
    if (!m || m->Type == type) return m;
  }
}

bool RawTlsConn::WriteRawTcp(std::string_view bytes) {
  const auto deadline = Clock::now() + 10s;
  if (!Flush(deadline)) return false;
  // outbox_ is empty after the successful flush, so nothing is overwritten, and these bytes never
  // pass through the SSL object.
  outbox_.assign(bytes);
  return Flush(deadline);
}

bool RawTlsConn::SendCloseNotify() {
  SSL_shutdown(ssl_);  // writes the alert; the answer is not awaited
  return Flush(Clock::now() + 10s);
}

bool RawTlsConn::SendFatalAlert() {
  // An application-data record (TLS 1.3 form) whose contents cannot decrypt.
  std::string record = {0x17, 0x03, 0x03, 0x00, 0x20};
  // The length must match the record header, whose last two bytes are 0x0020 = 32; with fewer
  // bytes SSL_read would wait for the rest and not fail.
  std::string junk(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(junk.data()), int(junk.size()));
  record += junk;
  BIO_write(in_, record.data(), int(record.size()));
  // Records already buffered in front of it are read (and kept) first.
  for (;;) {
    char buf[65536];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, size_t(n));
      continue;
    }
    if (SSL_get_error(ssl_, n) != SSL_ERROR_SSL) return false;  // the forgery went unnoticed
    ERR_clear_error();
    // The failed SSL_read left the alert in out_, and it still has to be sent.
    return Flush(Clock::now() + 10s);
  }
}

void RawTlsConn::CloseWrite() {
  // This must come before the shutdown, after which the socket accepts no more output.
  Flush(Clock::now() + 10s);
  ::shutdown(fd_, SHUT_WR);
}

void RawTlsConn::Reset() {
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may by then belong to another
  // socket.
  fd_ = -1;
}

bool RawTlsConn::WaitClosedByClient(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;  // reset by us: nothing left to wait for
  const auto deadline = Clock::now() + timeout;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // What was read here bypassed the TLS input, so no further frames can be read from the
      // socket; Fill now refuses at once.
      ended_ = true;
      return true;
    }
    if (n > 0) continue;
    if (!Ready(fd_, POLLIN, deadline)) return false;
  }
}

// ---- RawTlsPeer ----------------------------------------------------------------

RawTlsPeer::RawTlsPeer(RawTlsPeerOptions options) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  BIO* cert = BIO_new_mem_buf(build::ClientCertPEM.data(), int(build::ClientCertPEM.size()));
  X509* leaf = PEM_read_bio_X509(cert, nullptr, nullptr, nullptr);
  BIO_free(cert);
  BIO* keyBio = BIO_new_mem_buf(build::ClientKeyPEM.data(), int(build::ClientKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  if (leaf == nullptr || key == nullptr || SSL_CTX_use_certificate(ctx_, leaf) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_, key) != 1) {
    throw std::runtime_error("raw TLS peer: the build's certificate does not load");
  }
  // The context holds its own references to the certificate and key, so ours can go.
  X509_free(leaf);
  EVP_PKEY_free(key);
  // Ask for the client's certificate as a tunnel server does, without judging it.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  // Without session tickets, a TLS 1.3 server sends no such records of its own after the
  // handshake.
  SSL_CTX_set_num_tickets(ctx_, 0);

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set on the listening socket before listen, because accepted sockets inherit the size from it.
  if (options.receiveBuffer > 0) {
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("raw TLS peer: listen failed");
  }
  // The bind asked for port 0, so the kernel chose one and it has to be read back.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

RawTlsPeer::~RawTlsPeer() {
  ::close(listenFd_);
  // Drops only our reference; each SSL object holds another, so a connection may outlive the peer.
  SSL_CTX_free(ctx_);
}

std::string RawTlsPeer::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool RawTlsPeer::Pending() const {
  pollfd p{listenFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

std::unique_ptr<RawTlsConn> RawTlsPeer::Accept(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  if (!Ready(listenFd_, POLLIN, deadline)) return nullptr;
  // Non-blocking mode is what lets Flush and Fill keep their deadlines: they rely on EAGAIN to get
  // to the poll.
  const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Counted before the handshake, so connections whose handshake fails are included.
  ++accepted_;
  auto conn = std::make_unique<RawTlsConn>(fd, SSL_new(ctx_));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The handshake gets at least a second: if the client connects 9.8 s into a 10 s timeout, it has
  // 1000 ms, not 200, and Accept may return that much late. On failure, destroying conn closes the
  // socket.
  if (!conn->Handshake(std::max(left, std::chrono::milliseconds(1000)))) return nullptr;
  return conn;
}

}  // namespace lunvar::test
