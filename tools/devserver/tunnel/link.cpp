#include "link.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/write.hpp>

#include "protocol/stream.hpp"

namespace lunvar::devserver {

namespace {

constexpr size_t kInCapacity = 256 * 1024;
constexpr size_t kRecordPlain = 16 * 1024;   // plaintext of one full TLS record
constexpr size_t kRoundLimit = 1024 * 1024;  // plaintext encrypted per socket write
constexpr size_t kSpareBuffers = 8;

// A BIO over TlsConn's own buffers: reads take ciphertext the socket brought
// in, writes append to the outgoing buffer. No copies through a BIO pair.
int BioWrite(BIO* bio, const char* data, size_t size, size_t* written) {
  static_cast<TlsConn*>(BIO_get_data(bio))
      ->WriteCipher(reinterpret_cast<const uint8_t*>(data), size);
  *written = size;
  return 1;
}

int BioRead(BIO* bio, char* data, size_t size, size_t* read) {
  BIO_clear_retry_flags(bio);
  const size_t n =
      static_cast<TlsConn*>(BIO_get_data(bio))->ReadCipher(reinterpret_cast<uint8_t*>(data), size);
  if (n == 0) {
    BIO_set_retry_read(bio);
    *read = 0;
    return 0;
  }
  *read = n;
  return 1;
}

long BioCtrl(BIO*, int cmd, long, void*) {
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* BufferMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lunvar-buffer");
    BIO_meth_set_write_ex(m, BioWrite);
    BIO_meth_set_read_ex(m, BioRead);
    BIO_meth_set_ctrl(m, BioCtrl);
    BIO_meth_set_create(m, BioCreate);
    return m;
  }();
  return method;
}

Error LibraryError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what) + ": " + buf);
}

}  // namespace

TlsConn::TlsConn(Strand strand, SSL_CTX* context) : socket_(strand), in_(kInCapacity) {
  ssl_ = SSL_new(context);
  BIO* bio = BIO_new(BufferMethod());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference serves both directions
  SSL_set_accept_state(ssl_);
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);
}

size_t TlsConn::ReadCipher(uint8_t* dst, size_t n) {
  n = std::min(n, inEnd_ - inStart_);
  std::memcpy(dst, in_.data() + inStart_, n);
  inStart_ += n;
  return n;
}

asio::awaitable<boost::system::error_code> TlsConn::Fill() {
  if (inStart_ == inEnd_) {
    inStart_ = inEnd_ = 0;
  } else if (in_.size() - inEnd_ < kRecordPlain + 64) {
    std::memmove(in_.data(), in_.data() + inStart_, inEnd_ - inStart_);
    inEnd_ -= inStart_;
    inStart_ = 0;
  }
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(in_.data() + inEnd_, in_.size() - inEnd_), kTuple);
  inEnd_ += n;
  co_return n > 0 ? boost::system::error_code{} : ec;
}

asio::awaitable<boost::system::error_code> TlsConn::Flush() {
  if (out_.empty()) co_return boost::system::error_code{};
  sending_.swap(out_);
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(sending_), kTuple);
  sending_.clear();
  co_return ec;
}

asio::awaitable<Status> TlsConn::Handshake() {
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_);
    if (rc == 1) break;
    const int err = SSL_get_error(ssl_, rc);
    if (err != SSL_ERROR_WANT_READ) co_return LibraryError("handshake");
    if (auto ec = co_await Flush()) co_return Error::FromCode(ec);
    if (auto ec = co_await Fill()) co_return Error::FromCode(ec);
  }
  if (auto ec = co_await Flush()) co_return Error::FromCode(ec);
  co_return Status{};
}

asio::awaitable<Status> TlsConn::ReadPlain(uint8_t* dst, size_t size, bool atBoundary) {
  size_t got = 0;
  while (got < size) {
    size_t n = 0;
    ERR_clear_error();
    const int rc = SSL_read_ex(ssl_, dst + got, size - got, &n);
    if (rc == 1) {
      got += n;
      continue;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (HasOutput() && onOutput) onOutput();
    const bool ended = err == SSL_ERROR_ZERO_RETURN;
    if (err == SSL_ERROR_WANT_READ) {
      auto ec = co_await Fill();
      if (!ec) continue;
      if (ec != asio::error::eof) co_return Error::FromCode(ec);
    } else if (!ended) {
      co_return LibraryError("read");
    }
    if (got == 0 && atBoundary) co_return Error("EOF", ErrorKind::EndOfStream);
    co_return Error("unexpected EOF");
  }
  if (HasOutput() && onOutput) onOutput();
  co_return Status{};
}

asio::awaitable<Status> TlsConn::ReadFrame(protocol::Message& message) {
  uint8_t lengthBytes[4];
  if (Status s = co_await ReadPlain(lengthBytes, 4, true); !s) co_return s;
  auto length = protocol::DecodeLength(lengthBytes);
  if (!length) co_return length.error();
  std::shared_ptr<uint8_t[]> body(new uint8_t[*length]);
  if (Status s = co_await ReadPlain(body.get(), *length, false); !s) co_return s;
  auto decoded = protocol::DecodeBody(std::move(body), *length);
  if (!decoded) co_return decoded.error();
  message = std::move(decoded.value());
  co_return Status{};
}

Status TlsConn::Encrypt(const uint8_t* data, size_t size) {
  while (size > 0) {
    size_t n = 0;
    ERR_clear_error();
    if (SSL_write_ex(ssl_, data, size, &n) != 1) return LibraryError("write");
    data += n;
    size -= n;
  }
  return {};
}

// ---- Link ----------------------------------------------------------------------

void Link::Close() {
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
  linger_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Close();
  });
}

asio::awaitable<void> Link::WaitBelow(size_t limit) {
  while (!closed_ && queuedBytes_ > limit) {
    drained_.expires_at(asio::steady_timer::time_point::max());
    co_await drained_.async_wait(kTuple);
  }
}

Bytes Link::TakeBuffer(size_t capacity) {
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
  conn.onOutput = [this] { wake_.cancel(); };
  while (!closed_) {
    if (queue_.empty() && !conn.HasOutput()) {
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
    while (!queue_.empty() && round < kRoundLimit && s) {
      Bytes frame = std::move(queue_.front());
      queue_.pop_front();
      queuedBytes_ -= frame.size;
      round += frame.size;
      if (frame.size < kRecordPlain) {
        if (plain_.size() + frame.size > kRecordPlain && !plain_.empty()) {
          s = conn.Encrypt(plain_.data(), plain_.size());
          plain_.clear();
        }
        plain_.insert(plain_.end(), frame.data.get(), frame.data.get() + frame.size);
      } else {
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
