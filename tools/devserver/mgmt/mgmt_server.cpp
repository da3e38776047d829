/*
 * Serves prepared HTTP or HTTPS answers on a loopback port and records the requests it receives.
 * The constructor makes the certificates if TLS is wanted, binds the port and starts one thread,
 * on which coroutines accept connections and exchange messages. A request is turned into a record,
 * looked up among the discovery, version and route answers, and sent back with the delay, redirect
 * or stall its Reply asks for. Callers change the answers and read the records from other threads
 * under one mutex. The destructor ends the open connections on the server thread and then joins
 * it.
 */
#include "devserver/mgmt/mgmt_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace lunvar::devserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
// Makes co_await return the error code as the first element of a tuple instead of throwing, so a
// client that leaves is handled by an ordinary check.
constexpr auto Tuple = asio::as_tuple(asio::use_awaitable);

// Handles ASCII letters only, so the result does not depend on the locale and bytes above 127 pass
// unchanged.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The size comparison comes first because std::equal reads as many characters from b as a has.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

// Percent-decoding of a query component, "+" read as a blank.
std::string DecodeQueryComponent(std::string_view s) {
  // Gives the value of a hexadecimal digit, or -1 for another character, which the loop uses to
  // recognise a broken escape.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // For example "a+b%21" becomes "a b!", as 2 * 16 + 1 is 33, the code of "!". A "%" without two
  // hexadecimal digits after it, as in "50%" or "%zz", is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Keys and certificates of the test CA ----

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns a failed setup step into an exception. The calls all happen before the server thread
// starts, so it leaves the MgmtServer constructor with no thread to clean up.
void Require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("mgmt server: ") + what);
}

// The context names issuer and subject because "hash" and "keyid" are computed from those
// certificates. The subject's public key therefore has to be set before, and the issuer needs its
// own key identifier before a leaf refers to it. X509_add_ext stores a copy, so the extension is
// freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Require(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`; self-signed when `issuer` is null.
Cert MakeCert(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, const char* commonName, bool ca) {
  Cert cert(X509_new());
  Require(cert != nullptr, "X509_new");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[8];
  Require(RAND_bytes(serial, sizeof serial) == 1, "random serial");
  // Clearing the top bit keeps the number below 2^63, so its DER form fits in eight bytes without
  // a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Validity begins a day in the past, which tolerates a client clock that runs somewhat behind,
  // and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_subject_name(cert.get(), name);
  X509_NAME_free(name);
  // A self-signed certificate is its own issuer. Its subject name has to be set by this point,
  // because the issuer name is copied from it.
  X509* issuerCert = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert));
  AddExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash");
  if (ca) {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), issuerCert, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), issuerCert, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), issuerCert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    AddExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's length, hence the test for more than 0.
  Require(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string ToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string ToPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher and no passphrase are given, so the key is written unencrypted and MakeTLS can load
  // it without a password callback.
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Reply NotFound() {
  Reply r;
  r.status = 404;
  r.body = "not found";
  r.contentType = "text/plain; charset=utf-8";
  return r;
}

Reply DefaultDiscovery() {
  Reply r;
  r.body = "[]";
  return r;
}

RecordedRequest ToRecord(const bhttp::request<bhttp::string_body>& req) {
  RecordedRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  std::string_view target = rec.target;
  if (std::size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    // Absolute form (through a proxy): the path starts after the authority.
    std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  }
  target = target.substr(0, target.find('#'));
  std::size_t q = target.find('?');
  rec.path = std::string(target.substr(0, q));
  if (rec.path.empty()) rec.path = "/";
  if (q != std::string_view::npos) rec.query = std::string(target.substr(q + 1));
  for (const auto& field : req) {
    // A header sent more than once stays as separate entries.
    rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  rec.body = req.body();
  return rec;
}

// Shared by the normal and the stalled response. set() replaces a field while insert() adds one,
// so the extra headers may repeat a name, such as several cookies.
template <class Fields>
void ApplyHeaders(bhttp::header<false, Fields>& head, const Reply& reply) {
  if (!reply.contentType.empty()) head.set(bhttp::field::content_type, reply.contentType);
  if (!reply.location.empty()) head.set(bhttp::field::location, reply.location);
  for (const auto& [name, value] : reply.headers) head.insert(name, value);
}

}  // namespace

struct MgmtServer::Impl {
  explicit Impl(MgmtServerOptions o) : options(std::move(o)) {}

  MgmtServerOptions options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::string caPEM;
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the answers, the hook and the recorded requests, from here down to `requests`. The
  // members above are filled in before the thread starts and are not locked.
  mutable std::mutex mu;
  Reply discovery = DefaultDiscovery();
  std::map<std::string, Reply, std::less<>> discoveryByToken;
  Reply version = VersionReply(200, "操作成功", {});
  std::map<std::string, Reply, std::less<>> routes;
  std::function<void(const RecordedRequest&)> hook;
  std::vector<RecordedRequest> requests;

  // Server thread only: how to end each open connection when stopping.
  std::map<std::uint64_t, std::function<void()>> closers;
  // Raised before use, so identifiers start at 1 and a finished connection's identifier is not
  // given to a later one.
  std::uint64_t nextCloser = 0;
  bool stopping = false;

  // Makes a fresh CA and a leaf signed by it for each server, so a client has to be given this
  // server's CA certificate. The CA key is dropped on return; only its certificate stays, in
  // caPEM. Filling `tls` is also what makes Accept() choose ServeTLS.
  void MakeTLS() {
    Key caKey(EVP_EC_gen("P-256"));
    Key leafKey(EVP_EC_gen("P-256"));
    Require(caKey && leafKey, "key generation");
    Cert ca = MakeCert(caKey.get(), caKey.get(), nullptr, "Lunvar devserver test CA", true);
    Cert leaf = MakeCert(leafKey.get(), caKey.get(), ca.get(), "localhost", false);
    caPEM = ToPEM(ca.get());
    std::string leafPEM = ToPEM(leaf.get());
    std::string keyPEM = ToPEM(leafKey.get());
    tls.emplace(asio::ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    tls->use_certificate_chain(asio::buffer(leafPEM), ec);
    Require(!ec, "server certificate");
    tls->use_private_key(asio::buffer(keyPEM), asio::ssl::context::pem, ec);
    Require(!ec, "server key");
    if (!options.caCertFile.empty()) {
      std::ofstream out(options.caCertFile, std::ios::binary | std::ios::trunc);
      out << caPEM;
      // Closed before the check because buffered data may be written only now, and a full disk
      // would otherwise go unnoticed.
      out.close();
      Require(static_cast<bool>(out), "writing the CA certificate file");
    }
  }

  // Runs on the server thread and returns a copy, so the answer can be sent without holding the
  // lock.
  Reply Answer(const RecordedRequest& rec) {
    std::function<void(const RecordedRequest&)> onRequest;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
      onRequest = hook;
    }
    // Called without the lock because the mutex is not recursive and a hook may well call
    // Requests() or SetRoute(). The answer is looked up afterwards, so a hook can still change the
    // reply to the very request it sees. While it runs, the other connections wait.
    if (onRequest) onRequest(rec);
    std::lock_guard lock(mu);
    if (rec.path == DiscoveryPath) {
      // A token without an entry of its own gets the general discovery answer, as does a request
      // without a token.
      if (auto token = rec.Query("token")) {
        if (auto it = discoveryByToken.find(*token); it != discoveryByToken.end())
          return it->second;
      }
      return discovery;
    }
    // The two fixed paths are tested before the routes, so a route set for either of them has no
    // effect.
    if (rec.path == CheckVersionPath) return version;
    if (auto it = routes.find(rec.path); it != routes.end()) return it->second;
    return NotFound();
  }

  // The callbacks refer to locals of the connection's coroutine, so the returned identifier must
  // be erased before that coroutine ends.
  std::uint64_t AddCloser(std::function<void()> close) {
    closers.emplace(++nextCloser, std::move(close));
    return nextCloser;
  }

  // Announces the whole body but sends only its start, then keeps the connection open. With a body
  // of 1000 bytes and stallAfter 300, the header says 1000 and 300 bytes follow.
  template <class Stream>
  asio::awaitable<void> Stall(Stream& stream, unsigned version, const Reply& reply) {
    bhttp::response<bhttp::empty_body> head;
    head.version(version);
    head.result(static_cast<unsigned>(reply.status));
    ApplyHeaders(head, reply);
    if (reply.contentLength) {
      head.content_length(reply.body.size());
    } else {
      head.keep_alive(false);  // the body would end with the connection
    }
    bhttp::response_serializer<bhttp::empty_body> serializer(head);
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, Tuple);
    if (ec) co_return;
    // A stall point beyond the end is cut to the body's size, so the whole body goes out before
    // the silence.
    std::size_t part = std::min(*reply.stallAfter, reply.body.size());
    auto [wec, wn] =
        co_await asio::async_write(stream, asio::buffer(reply.body.data(), part), Tuple);
    if (wec) co_return;
    for (char byte = 0;;) {  // silent until the client leaves or the server stops
      // Whatever the client sends is read and dropped; the read is there to fail once the client
      // closes or the closer closes the socket.
      auto [rec, rn] = co_await stream.async_read_some(asio::buffer(&byte, 1), Tuple);
      if (rec) co_return;
    }
  }

  // Answers requests on one connection in turn until an error, a stall or a request without
  // keep-alive. Plain and TLS connections both use it; the timer belongs to the caller so that its
  // closer can cancel a running delay.
  template <class Stream>
  asio::awaitable<void> Exchange(Stream& stream, asio::steady_timer& timer) {
    // Kept outside the loop because a read may already take in the start of the next request,
    // which would be lost with a new buffer.
    beast::flat_buffer buffer;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // Raises the parser's limit to 64 MiB, as Beast accepts only 1 MiB for a request by default.
      // A larger body makes the read fail and ends the connection.
      parser.body_limit(64u << 20);
      auto [ec, n] = co_await bhttp::async_read(stream, buffer, parser, Tuple);
      if (ec) co_return;
      bhttp::request<bhttp::string_body> req = parser.release();
      Reply reply = Answer(ToRecord(req));
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(Tuple);  // ends early when the server stops
        // The wait returns early on cancellation just as it does on expiry, so the flag tells a
        // stop from a delay that has passed.
        if (stopping) co_return;
      }
      if (reply.stallAfter) {
        co_await Stall(stream, req.version(), reply);
        co_return;
      }
      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(reply.status));
      ApplyHeaders(res, reply);
      res.keep_alive(req.keep_alive());
      // HTTP gives 1xx, 204 and 304 responses no body, so neither a length nor chunked coding is
      // set for them and reply.body is left out.
      const bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
      if (!bodiless) {
        res.body() = reply.body;
        // With a length the client knows the size beforehand; with chunked coding it learns the
        // end only from the last chunk, which lets a test cover downloads of unknown size.
        if (reply.contentLength) {
          res.prepare_payload();
        } else {
          res.chunked(true);
        }
      }
      auto [wec, wn] = co_await bhttp::async_write(stream, res, Tuple);
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> ServePlain(tcp::socket socket) {
    asio::steady_timer timer(io);
    // Closing the socket makes a pending read or write fail, and cancelling the timer ends a
    // delay, so wherever Exchange is waiting it continues and returns.
    std::uint64_t id = AddCloser([&] {
      boost::system::error_code ec;
      socket.close(ec);
      timer.cancel();
    });
    try {
      co_await Exchange(socket, timer);
    } catch (const std::exception&) {
    }
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    closers.erase(id);
  }

  asio::awaitable<void> ServeTLS(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    asio::steady_timer timer(io);
    std::uint64_t id = AddCloser([&] {
      boost::system::error_code ec;
      stream.lowest_layer().close(ec);
      timer.cancel();
    });
    try {
      // A client that rejects the certificate fails here, so its connection ends without a
      // recorded request.
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, Tuple);
      if (!ec) co_await Exchange(stream, timer);
    } catch (const std::exception&) {
    }
    closers.erase(id);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(Tuple);
      if (ec) {
        // Other accept errors, such as a client that gave up while queued, do not end the server.
        if (stopping || !acceptor.is_open()) co_return;
        continue;
      }
      boost::system::error_code ignored;
      // Small writes go out at once, which matters when Stall sends the header and the partial
      // body separately.
      socket.set_option(tcp::no_delay(true), ignored);
      if (tls) {
        // Started detached, so the loop returns to accepting while this connection is served on
        // the same thread.
        asio::co_spawn(io, ServeTLS(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, ServePlain(std::move(socket)), asio::detached);
      }
    }
  }
};

// Compares names without regard to case and returns the first match. An absent header and an empty
// one both give an empty string.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

// Returns the first match, with key and value decoded: "x=1&token=a%2Bb" asked for "token" gives
// "a+b". A key without "=" gives an empty string, and a missing key gives nullopt.
std::optional<std::string> RecordedRequest::Query(std::string_view key) const {
  std::string_view rest = query;
  while (!rest.empty()) {
    std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (DecodeQueryComponent(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string()
                                          : DecodeQueryComponent(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

// The array keeps the order of the records, and an empty list gives "[]".
Reply DiscoveryReply(const std::vector<TunnelRecord>& tunnels) {
  json::array list;
  for (const TunnelRecord& t : tunnels) {
    json::object o;
    o["protocol"] = t.protocol;
    o["remotePort"] = t.remotePort;
    o["subdomain"] = t.subdomain;
    o["hostname"] = t.hostname;
    o["localAddress"] = t.localAddress;
    o["homeServer"] = t.homeServer;
    o["remark"] = t.remark;
    list.push_back(std::move(o));
  }
  Reply r;
  r.body = json::serialize(list);
  return r;
}

// Blanks between the brackets bring the body to the exact size while it stays a valid empty array:
// 10 gives eight blanks. Sizes 0 and 1 give "[]", two bytes.
Reply PaddedArrayReply(std::size_t size) {
  Reply r;
  r.body = "[" + std::string(size < 2 ? 0 : size - 2, ' ') + "]";
  return r;
}

// `code` goes into the JSON body and is not the HTTP status, so an answer can report a failure
// inside a normal HTTP response.
Reply VersionReply(int code, std::string msg, const std::vector<PackageRecord>& packages) {
  json::array list;
  for (const PackageRecord& p : packages) {
    json::object o;
    o["appId"] = p.appId;
    o["os"] = p.os;
    o["arch"] = p.arch;
    o["version"] = p.version;
    o["upgradeType"] = p.upgradeType;
    o["pkgUrl"] = p.pkgUrl;
    o["pkgHash"] = p.pkgHash;
    list.push_back(std::move(o));
  }
  json::object data;
  data["packages"] = std::move(list);
  json::object body;
  body["code"] = code;
  body["msg"] = std::move(msg);
  body["data"] = std::move(data);
  Reply r;
  r.body = json::serialize(body);
  return r;
}

MgmtServer::MgmtServer(MgmtServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  // The port is bound and listening before the constructor returns, so a client may connect at
  // once. Accept() is spawned before the thread starts to give run() work, and the thread comes
  // last because a failure before it throws.
  Impl& s = *impl_;
  if (s.options.tls) s.MakeTLS();
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  s.acceptor.open(endpoint.protocol(), ec);
  if (!ec) s.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(endpoint, ec);
  if (!ec) s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
  Require(!ec, "listen on 127.0.0.1");
  // The system replaced port 0 with a free one at bind, so the number can be read only now.
  s.port = s.acceptor.local_endpoint().port();
  asio::co_spawn(s.io, s.Accept(), asio::detached);
  s.thread = std::thread([&s] { s.io.run(); });
}

MgmtServer::~MgmtServer() {
  Impl& s = *impl_;
  // The work is posted because sockets, closers and the flag belong to the server thread. Once the
  // connections have ended, run() has nothing left to do and returns, which lets join() finish.
  asio::post(s.io, [&s] {
    s.stopping = true;
    boost::system::error_code ec;
    s.acceptor.close(ec);
    // Closing a socket only queues the completion of its pending operations, so no coroutine
    // erases its entry while this loop walks the map.
    for (auto& [id, close] : s.closers) close();
  });
  s.thread.join();
}

std::uint16_t MgmtServer::port() const {
  return impl_->port;
}

std::string MgmtServer::Host() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

std::string MgmtServer::BaseURL() const {
  return std::string(impl_->options.tls ? "https://" : "http://") + Host();
}

// Empty when the server runs without TLS.
std::string MgmtServer::CACertPEM() const {
  return impl_->caPEM;
}

void MgmtServer::SetDiscovery(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->discovery = std::move(reply);
}

// Applies to discovery requests whose decoded "token" equals this one, in place of the general
// answer.
void MgmtServer::SetDiscovery(std::string token, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->discoveryByToken[std::move(token)] = std::move(reply);
}

void MgmtServer::SetVersionAnswer(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->version = std::move(reply);
}

// The path is matched exactly and without the query; setting it again replaces the earlier answer.
void MgmtServer::SetRoute(std::string path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(reply);
}

// Redirects form a chain in front of the package. With two of them and the path "/p", "/hop1/p"
// leads to "/hop2/p" and that to "/p"; the returned URL is the start of the chain. `hop` refers to
// `path`, so `path` must keep its value to the end.
std::string MgmtServer::AddPackage(std::string path, std::string bytes, PackageOptions options) {
  auto hop = [&path](int k) { return "/hop" + std::to_string(k) + path; };
  Reply package;
  package.status = options.status;
  package.body = std::move(bytes);
  package.contentType = "application/octet-stream";
  package.contentLength = options.contentLength;
  package.stallAfter = options.stallAfter;
  // Held for the whole chain, so that a request sees either none of the new routes or all of them.
  std::lock_guard lock(impl_->mu);
  for (int k = 1; k <= options.redirects; ++k) {
    Reply redirect;
    redirect.status = 302;
    redirect.contentType = "text/plain; charset=utf-8";
    redirect.location = k == options.redirects ? path : hop(k + 1);
    impl_->routes[hop(k)] = std::move(redirect);
  }
  impl_->routes[path] = std::move(package);
  return BaseURL() + (options.redirects > 0 ? hop(1) : path);
}

// The hook runs on the server thread, so data it shares with the caller needs its own locking. An
// empty function removes it.
void MgmtServer::OnRequest(std::function<void(const RecordedRequest&)> hook) {
  std::lock_guard lock(impl_->mu);
  impl_->hook = std::move(hook);
}

// Returns a copy, so the caller can go through it while new requests arrive.
std::vector<RecordedRequest> MgmtServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Compares with the path as it was received, without the query and not percent-decoded.
std::vector<RecordedRequest> MgmtServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void MgmtServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Writes the high half of each byte first, so 0x0a becomes "0a" and the 32 bytes give 64
  // lower-case digits.
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace lunvar::devserver
