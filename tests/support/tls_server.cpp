#include "support/tls_server.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lunvar::test {

// A non-blocking acceptor on loopback, polled by the serving thread.
struct TlsTestServer::Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
};

TlsTestServer::TlsTestServer(TlsServerOptions options)
    : options_(std::move(options)), listener_(std::make_unique<Listener>()) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  auto& acceptor = listener_->acceptor;
  acceptor.open(ip::tcp::v4(), ec);
  if (!ec) acceptor.bind({ip::address_v4::loopback(), 0}, ec);
  if (!ec) acceptor.listen(16, ec);
  if (!ec) acceptor.non_blocking(true, ec);
  if (ec) throw std::runtime_error("listen failed");
  port_ = acceptor.local_endpoint().port();
  thread_ = std::thread([this] { Serve(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  thread_.join();
}

std::string TlsTestServer::LastClientCert() {
  std::lock_guard lock(mu_);
  return lastClientCert_;
}

void TlsTestServer::Serve() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* chain = BIO_new_mem_buf(options_.certChainPEM.data(), int(options_.certChainPEM.size()));
  X509* leaf = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  while (X509* extra = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  ERR_clear_error();
  BIO_free(chain);
  BIO* keyBio = BIO_new_mem_buf(options_.keyPEM.data(), int(options_.keyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  BIO_free(keyBio);
  if (options_.maxVersion != 0) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, options_.maxVersion);
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  }
  if (!options_.issueTickets) {
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  }
  if (options_.requestClientCert) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  }

  while (!stop_) {
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket(listener_->io);
    listener_->acceptor.accept(socket, ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (ec) continue;
    socket.non_blocking(false, ec);  // an accepted socket may inherit the acceptor's mode
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(socket.native_handle()));
    if (SSL_accept(ssl) == 1) {
      ++handshakes_;
      std::string pem;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        BIO* out = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(out, peer);
        char* data = nullptr;
        long n = BIO_get_mem_data(out, &data);
        pem.assign(data, n);
        BIO_free(out);
        X509_free(peer);
      }
      {
        std::lock_guard lock(mu_);
        lastClientCert_ = pem;
      }
      SSL_write(ssl, "k", 1);
      SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
}

}  // namespace lunvar::test
