#include "security/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <vector>

#include "common/build_settings.hpp"

namespace lunvar::security {
namespace ssl = boost::asio::ssl;

namespace {

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };
struct X509Free { void operator()(X509* x) const { X509_free(x); } };
struct PkeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The pinned key lives with the context so the callback's argument never dangles.
struct PinnedContext {
  ssl::context context{ssl::context::tls_client};
  std::vector<unsigned char> spki;
};

// Where a connection keeps the sessions its server issues; owned by the
// connection (its ex_data), so it outlives no configuration's cache.
struct SessionTarget {
  std::shared_ptr<SessionCache> cache;
  std::string key;
};

void FreeTarget(void*, void* target, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<SessionTarget*>(target);
}

int TargetIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTarget);
  return index;
}

// A session completed on a connection: every handshake of the context has
// passed the pin check (a full one) or resumed such a session, so whatever
// arrives here came from a pinned server.
int KeepSession(SSL* ssl, SSL_SESSION* session) {
  auto* target = static_cast<SessionTarget*>(SSL_get_ex_data(ssl, TargetIndex()));
  if (target == nullptr || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: the library marks the connection's own session unresumable when
  // the connection is freed without a close_notify, as relays end.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) target->cache->Put(target->key, copy);
  return 0;
}

Error LibraryError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(buf);
}

BioPtr MemoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::vector<unsigned char> SubjectPublicKeyInfo(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  if (n <= 0) return {};
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

int VerifyPinnedKey(X509_STORE_CTX* store, void* arg) {
  const auto* pinned = static_cast<const PinnedContext*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && SubjectPublicKeyInfo(leaf) == pinned->spki) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The client pair: certificate, key, and the check that they belong together.
Status LoadKeyPair(SSL_CTX* ctx, std::string_view certPEM, std::string_view keyPEM) {
  ERR_clear_error();
  BioPtr certBio = MemoryBio(certPEM);
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return LibraryError("failed to find any PEM data in certificate input");
  BioPtr keyBio = MemoryBio(keyPEM);
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return LibraryError("failed to find any PEM data in key input");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return LibraryError("private key does not match public key");
  }
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return LibraryError("cannot use the client certificate");
  }
  return {};
}

// The first PEM block of the certificate setting, parsed as DER X.509.
Result<X509Ptr> ServiceCertificate(std::string_view certPEM) {
  BioPtr bio = MemoryBio(certPEM);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return Error("invalid embedded certificate");
  }
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) return LibraryError("x509: malformed certificate");
  return cert;
}

}  // namespace

Result<TLSConfiguration> TLSConfig() {
  return TLSConfigFrom(build::ClientCertPEM, build::ClientKeyPEM);
}

Result<TLSConfiguration> TLSConfigFrom(std::string_view certPEM, std::string_view keyPEM) {
  auto pinned = std::make_shared<PinnedContext>();
  SSL_CTX* ctx = pinned->context.native_handle();
  if (Status s = LoadKeyPair(ctx, certPEM, keyPEM); !s) return s.error();
  auto service = ServiceCertificate(certPEM);
  if (!service) return service.error();
  pinned->spki = SubjectPublicKeyInfo(service->get());

  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Sessions go to the configuration's own cache, never the library's.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx, KeepSession);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, VerifyPinnedKey, pinned.get());

  // Aliasing constructor: the context pointer keeps the whole PinnedContext alive.
  std::shared_ptr<ssl::context> context(pinned, &pinned->context);
  return TLSConfiguration{std::move(context), {}, std::make_shared<SessionCache>(), {}, false};
}

std::string ServerNameFor(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return ec ? std::string(host) : std::string();
}

Status PrepareClient(SSL* ssl, const TLSConfiguration& config) {
  if (!config.ServerName.empty() &&
      SSL_set_tlsext_host_name(ssl, config.ServerName.c_str()) != 1) {
    return LibraryError("cannot set the server name");
  }
  if (!config.sessions || config.SessionKey.empty()) return {};
  if (SSL_get_ex_data(ssl, TargetIndex()) == nullptr) {
    auto* target = new SessionTarget{config.sessions, config.SessionKey};
    if (SSL_set_ex_data(ssl, TargetIndex(), target) != 1) delete target;
  }
  if (config.Resume) config.sessions->Offer(ssl, config.SessionKey);
  return {};
}

Error HandshakeError(SSL* ssl, const boost::system::error_code& ec) {
  if (ssl != nullptr && SSL_get_verify_result(ssl) == X509_V_ERR_APPLICATION_VERIFICATION) {
    return Error(std::string(PinMismatch));
  }
  return Error::FromCode(ec);
}

}  // namespace lunvar::security
