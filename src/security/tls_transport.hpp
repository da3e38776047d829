// TlsTransport: one TLS connection, client or server side, with OpenSSL
// working over buffers of its own instead of the socket (a memory BIO).
// Ciphertext comes in with socket reads of up to 256 KiB and goes out with
// one socket write per Flush or per call of Write (up to 256 KiB of
// plaintext), instead of one system call per 16 KiB record. The engine and
// the substitute tunnel server both use it.
//
// Everything runs on the transport's strand: at most one Read and one
// Write/Flush are outstanding at a time (the owner serialises writers).
// Errors are the codes an asio::ssl::stream reports for the same events:
// asio::error::eof after the peer's close_notify, ssl::error::stream_truncated
// when TCP ends without one, the socket's own codes, and TLS failures in the
// SSL error category.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "common/inline_budget.hpp"

namespace lunvar::security {

class TlsTransport {
 public:
  using ErrorCode = boost::system::error_code;
  enum class Role { Client, Server };

  // A connection of `context` (its verification and certificate settings
  // apply) on `strand`; the socket is opened by connecting socket() or by
  // accepting into it.
  TlsTransport(boost::asio::any_io_executor strand, SSL_CTX* context, Role role);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The handshake of the transport's role on the connected socket.
  boost::asio::awaitable<ErrorCode> Handshake();

  // Reads exactly `size` bytes of plaintext: the error that stopped it, if
  // any, and the bytes read before it.
  boost::asio::awaitable<std::pair<ErrorCode, size_t>> Read(uint8_t* dst, size_t size);

  // Encrypts `size` bytes and writes them behind any pending output. Returns
  // once everything is on the socket. One writer at a time.
  boost::asio::awaitable<ErrorCode> Write(const uint8_t* data, size_t size);

  // Encrypts `size` bytes into the outgoing buffer; nothing is written
  // until Flush. For writers that gather several frames into one write.
  ErrorCode Encrypt(const uint8_t* data, size_t size);

  // Output that reading produced (an alert, a key update answer) and that
  // no write has taken along yet; Flush writes it. One writer at a time.
  bool HasOutput() const { return !out_.empty(); }
  boost::asio::awaitable<ErrorCode> Flush();
  // Called on the strand when a read leaves output behind, so that the
  // owner can schedule a Flush under its write lock.
  std::function<void()> onOutput;

  // Closes the socket; pending operations fail with operation_aborted.
  void Close();

  // The buffer BIO's two directions.
  size_t TakeCipher(uint8_t* dst, size_t size);
  void PutCipher(const uint8_t* src, size_t size) { out_.insert(out_.end(), src, src + size); }

 private:
  boost::asio::awaitable<ErrorCode> Fill();
  ErrorCode Failure(int sslError);
  void Reserve();
  void NotifyOutput() {
    if (!out_.empty() && onOutput) onOutput();
  }

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Ciphertext read from the socket and not yet taken by the TLS layer:
  // in_[inStart_, inEnd_). Grows from a small buffer while reads fill it.
  std::unique_ptr<uint8_t[]> in_;
  size_t inCapacity_ = 0;
  size_t inWanted_ = 0;
  size_t inStart_ = 0, inEnd_ = 0;
  // Ciphertext to write; `sending_` is the part on its way to the socket.
  std::vector<uint8_t> out_;
  std::vector<uint8_t> sending_;
  // Direct (non-blocking) socket calls, within a budget per direction.
  bool nonBlocking_ = false;
  InlineBudget readBudget_;
  InlineBudget writeBudget_;
};

}  // namespace lunvar::security
