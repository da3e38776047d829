#include "security/tls_transport.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace lunvar::security {

namespace asio = boost::asio;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t InitialInput = 32 * 1024;  // enough for a handshake flight
constexpr size_t MaxInput = 256 * 1024;     // bytes asked of one socket read
constexpr size_t MinRoom = 18 * 1024;       // a full record and its header
constexpr size_t RoundLimit = 256 * 1024;   // plaintext encrypted per socket write

// A BIO over TlsTransport's buffers: reads take ciphertext the socket brought in,
// writes append to the outgoing buffer, which always has room.
//
// The copy between these buffers and the library's record buffers is kept on
// purpose. The library asks its BIO for one record at a time (about 16.7 KiB
// of read-ahead, one record per write), so reading or writing the socket
// straight from its record buffers costs one system call per record instead
// of one per 256 KiB; on loopback those calls (and the window updates and
// wake-ups they bring) cost several times what the copy does. A larger
// read buffer would bring the copy back: before each record OpenSSL 3.0
// moves the rest of its buffer to the front to align the record. Writes that always succeed also keep the library
// from holding a record back, which would stop an alert or a key update
// answer that a read produces.
int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  static_cast<TlsTransport*>(BIO_get_data(bio))
      ->PutCipher(reinterpret_cast<const uint8_t*>(data), size);
  *written = size;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  const size_t n =
      static_cast<TlsTransport*>(BIO_get_data(bio))->TakeCipher(reinterpret_cast<uint8_t*>(data), size);
  *read = n;
  if (n == 0) {
    BIO_set_retry_read(bio);  // more comes with the next socket read
    return 0;
  }
  return 1;
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* BufferMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lunvar-tls-buffer");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsTransport::TlsTransport(asio::any_io_executor strand, SSL_CTX* context, Role role)
    : socket_(std::move(strand)) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return;
  BIO* bio = BIO_new(BufferMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
  // Whole buffered records per BIO call. Renegotiation would need a write to
  // wait for a read: refused.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  if (role == Role::Client) {
    SSL_set_connect_state(ssl_);
    // A client holds many idle connections: they give their record buffers back.
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  } else {
    SSL_set_accept_state(ssl_);
  }
}

TlsTransport::~TlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

void TlsTransport::Close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

size_t TlsTransport::TakeCipher(uint8_t* dst, size_t size) {
  size = std::min(size, inEnd_ - inStart_);
  if (size > 0) std::memcpy(dst, in_.get() + inStart_, size);
  inStart_ += size;
  return size;
}

// The code an asio::ssl::stream gives for the same failure; reads the
// library's error queue, so call it right after the failed call.
TlsTransport::ErrorCode TlsTransport::Failure(int sslError) {
  namespace ssl_errors = asio::ssl::error;
  const int code = static_cast<int>(ERR_get_error());
  switch (sslError) {
    case SSL_ERROR_SSL:
      return {code, asio::error::get_ssl_category()};
    case SSL_ERROR_SYSCALL:
      if (code == 0) return ssl_errors::unspecified_system_error;
      return {code, asio::error::get_ssl_category()};
    case SSL_ERROR_ZERO_RETURN:
      return asio::error::eof;
    default:
      return ssl_errors::unexpected_result;
  }
}

// Makes room for the next socket read: moves what is left to the front, or
// into a larger buffer once reads have been filling the current one.
void TlsTransport::Reserve() {
  const size_t pending = inEnd_ - inStart_;
  if (inWanted_ > inCapacity_ || !in_) {
    const size_t capacity = std::max(inWanted_, InitialInput);
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
    if (pending > 0) std::memcpy(bigger.get(), in_.get() + inStart_, pending);
    in_ = std::move(bigger);
    inCapacity_ = capacity;
  } else if (pending == 0) {
    // nothing to keep
  } else if (inCapacity_ - inEnd_ < MinRoom || inStart_ > inCapacity_ / 2) {
    std::memmove(in_.get(), in_.get() + inStart_, pending);
  } else {
    return;
  }
  inStart_ = 0;
  inEnd_ = pending;
}

asio::awaitable<TlsTransport::ErrorCode> TlsTransport::Fill() {
  Reserve();
  const size_t room = inCapacity_ - inEnd_;
  const auto buffer = asio::buffer(in_.get() + inEnd_, room);
  // Bytes already there are taken at once; the asynchronous read is for
  // waiting, and for when the budget of direct calls is spent.
  ErrorCode ec = asio::error::would_block;
  size_t n = 0;
  if (nonBlocking_ && readBudget_.Available()) {
    n = socket_.read_some(buffer, ec);
    readBudget_.Spend(n);
  }
  if (ec == asio::error::would_block) {
    readBudget_.Renew();
    std::tie(ec, n) = co_await socket_.async_read_some(buffer, use_tuple);
  }
  inEnd_ += n;
  if (n == room && inCapacity_ < MaxInput) inWanted_ = std::min(MaxInput, inCapacity_ * 2);
  if (n > 0) co_return ErrorCode{};
  // TCP ended: without the peer's close_notify the stream was truncated.
  if (ec == asio::error::eof) co_return asio::ssl::error::stream_truncated;
  co_return ec;
}

asio::awaitable<TlsTransport::ErrorCode> TlsTransport::Flush() {
  while (!out_.empty()) {
    sending_.swap(out_);  // output of reads during the write collects in out_
    ErrorCode ec = asio::error::would_block;
    size_t sent = 0;
    if (nonBlocking_ && writeBudget_.Available()) {
      sent = socket_.write_some(asio::buffer(sending_), ec);
      writeBudget_.Spend(sent);
      if (!ec && sent < sending_.size()) ec = asio::error::would_block;
    }
    if (ec == asio::error::would_block) {
      writeBudget_.Renew();
      size_t rest = 0;
      std::tie(ec, rest) = co_await asio::async_write(
          socket_, asio::buffer(sending_.data() + sent, sending_.size() - sent), use_tuple);
    }
    sending_.clear();
    if (ec) co_return ec;
  }
  co_return ErrorCode{};
}

asio::awaitable<TlsTransport::ErrorCode> TlsTransport::Handshake() {
  if (ssl_ == nullptr) co_return asio::error::no_memory;
  ErrorCode mode;
  socket_.non_blocking(true, mode);  // reads and writes first try without waiting
  nonBlocking_ = !mode;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ) {
      const ErrorCode failed = Failure(err);
      (void)co_await Flush();  // the alert that tells the server why
      co_return failed;
    }
    if (auto ec = co_await Flush()) co_return ec;
    if (auto ec = co_await Fill()) co_return ec;
  }
  co_return co_await Flush();
}

asio::awaitable<std::pair<TlsTransport::ErrorCode, size_t>> TlsTransport::Read(uint8_t* dst, size_t size) {
  size_t got = 0;
  while (got < size) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_read_ex(ssl_, dst + got, size - got, &n);
    if (rc == 1) {
      got += n;
      continue;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ) {
      const ErrorCode failed = Failure(err);
      NotifyOutput();
      co_return std::pair{failed, got};
    }
    NotifyOutput();
    if (auto ec = co_await Fill()) co_return std::pair{ec, got};
  }
  NotifyOutput();
  co_return std::pair{ErrorCode{}, got};
}

TlsTransport::ErrorCode TlsTransport::Encrypt(const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ERR_clear_error();
    size_t n = 0;
    const int rc = SSL_write_ex(ssl_, data + done, size - done, &n);
    if (rc != 1) return Failure(SSL_get_error(ssl_, rc));
    done += n;
  }
  return {};
}

asio::awaitable<TlsTransport::ErrorCode> TlsTransport::Write(const uint8_t* data, size_t size) {
  while (size > 0) {
    const size_t round = std::min(size, RoundLimit);
    if (const ErrorCode failed = Encrypt(data, round)) {
      (void)co_await Flush();  // the alert, if the library made one
      co_return failed;
    }
    data += round;
    size -= round;
    if (auto ec = co_await Flush()) co_return ec;
  }
  co_return ErrorCode{};
}

}  // namespace lunvar::security
