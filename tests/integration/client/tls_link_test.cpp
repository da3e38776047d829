// The engine's TLS transport (security::TlsTransport under Wire, dialled with DialServer)
// against a TLS peer on loopback that moves the ciphertext itself, so that a
// test can cut records anywhere, dribble them byte by byte, end the stream
// with or without close_notify, send a fatal alert or ask for a key update.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/dial.hpp"
#include "client/wire.hpp"
#include "common/build_settings.hpp"
#include "protocol/codec.hpp"
#include "security/tls.hpp"
#include "support/certs.hpp"

namespace lunvar::client {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using WirePtr = std::shared_ptr<Wire>;

// ---- the peer: OpenSSL over memory BIOs, bytes moved by the test --------------

std::string Drain(BIO* bio) {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(bio, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

class PeerConn {
 public:
  PeerConn(int fd, SSL_CTX* ctx) : fd_(fd), ssl_(SSL_new(ctx)) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
    timeval tv{10, 0};  // a stuck test fails instead of hanging
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~PeerConn() {
    SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  SSL* ssl() { return ssl_; }

  bool Handshake() {
    for (;;) {
      const int rc = SSL_do_handshake(ssl_);
      if (!SendRaw(Drain(out_))) return false;
      if (rc == 1) return true;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ || !Receive()) return false;
    }
  }

  // The records of `plain`, not sent yet.
  std::string Seal(std::string_view plain) {
    size_t done = 0;
    while (done < plain.size()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, plain.data() + done, plain.size() - done, &n) != 1) break;
      done += n;
    }
    return Drain(out_);
  }
  std::string SealFrame(const Message& m) {
    auto frame = protocol::Encode(m);
    return Seal({reinterpret_cast<const char*>(frame->data()), frame->size()});
  }
  std::string CloseNotify() {
    SSL_shutdown(ssl_);
    return Drain(out_);
  }
  // A key update that asks the client to update its own keys too.
  std::string KeyUpdate() {
    SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED);
    SSL_do_handshake(ssl_);
    return Drain(out_);
  }
  // Feeds our own TLS layer a forged record: it answers with a fatal alert.
  std::string FatalAlert() {
    std::string forged("\x17\x03\x03\x00\x20", 5);
    forged.append(32, '\x5a');
    BIO_write(in_, forged.data(), static_cast<int>(forged.size()));
    char byte;
    size_t n;
    SSL_read_ex(ssl_, &byte, 1, &n);
    return Drain(out_);
  }

  // An application-data record that no key opens.
  static std::string Garbage() {
    std::string record("\x17\x03\x03\x00\x20", 5);
    record.append(32, '\x5a');
    return record;
  }
  // The reason of the last failed ReadPlain, as the library reports it.
  int failure() const { return failure_; }

  // Bytes onto TCP in pieces of at most `piece` bytes, one send each.
  bool SendRaw(std::string_view bytes, size_t piece = SIZE_MAX) {
    while (!bytes.empty()) {
      const size_t want = std::min(piece, bytes.size());
      const ssize_t n = ::send(fd_, bytes.data(), want, MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Fin() { ::shutdown(fd_, SHUT_WR); }

  std::optional<std::string> ReadPlain(size_t size) {
    std::string out(size, '\0');
    size_t got = 0;
    while (got < size) {
      size_t n = 0;
      const int rc = SSL_read_ex(ssl_, out.data() + got, size - got, &n);
      if (rc == 1) {
        got += n;
        continue;
      }
      if (!SendRaw(Drain(out_))) return std::nullopt;
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) {
        failure_ = ERR_GET_REASON(ERR_peek_last_error());
        return std::nullopt;
      }
      if (!Receive()) return std::nullopt;
    }
    return out;
  }
  std::optional<Message> ReadFrame() {
    auto length = ReadPlain(4);
    if (!length) return std::nullopt;
    auto l = protocol::DecodeLength(reinterpret_cast<const uint8_t*>(length->data()));
    if (!l) return std::nullopt;
    auto body = ReadPlain(*l);
    if (!body) return std::nullopt;
    auto decoded = protocol::DecodeFrame(
        std::span(reinterpret_cast<const uint8_t*>((*length + *body).data()), 4 + *l));
    if (decoded.state != protocol::Decoded::State::Frame) return std::nullopt;
    return std::move(decoded.message);
  }

 private:
  bool Receive() {
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  int fd_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
  int failure_ = 0;
};

class Peer {
 public:
  explicit Peer(std::string_view certPEM = build::ClientCertPEM,
                std::string_view keyPEM = build::ClientKeyPEM, int receiveBuffer = 0)
      : receiveBuffer_(receiveBuffer) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_num_tickets(ctx_, 0);

    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer_ > 0) {
      setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer_, sizeof receiveBuffer_);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() {
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }

  std::string address(const std::string& host = "127.0.0.1") const {
    return host + ":" + std::to_string(port_);
  }

  // The next connection with its handshake done (nullptr on failure).
  std::unique_ptr<PeerConn> Accept(bool handshake = true) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return nullptr;
    const int fd = ::accept(listen_, nullptr, nullptr);
    if (fd < 0) return nullptr;
    auto conn = std::make_unique<PeerConn>(fd, ctx_);
    if (handshake && !conn->Handshake()) return nullptr;
    return conn;
  }

 private:
  SSL_CTX* ctx_;
  int listen_;
  int receiveBuffer_;
  uint16_t port_ = 0;
};

// ---- the client side ----------------------------------------------------------

class TlsLinkTest : public testing::Test {
 protected:
  TlsLinkTest() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~TlsLinkTest() override {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T, class F>
  T Run(const Strand& strand, F f) {
    auto future = asio::co_spawn(strand, std::move(f), asio::use_future);
    if (future.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the client operation did not finish";
      std::abort();
    }
    return future.get();
  }

  // Dials `address` while the peer accepts; the connection on both sides.
  std::pair<Result<WirePtr>, std::unique_ptr<PeerConn>> Connect(Peer& peer,
                                                                const std::string& address) {
    auto tls = security::TLSConfig();
    EXPECT_TRUE(tls.ok());
    Strand strand = asio::make_strand(io_);
    auto dialed = asio::co_spawn(
        strand,
        [this, strand, address, config = *tls]() -> asio::awaitable<Result<WirePtr>> {
          co_return co_await DialServer(strand, address, config, timings, timings.dial, token_);
        },
        asio::use_future);
    auto conn = peer.Accept();
    if (dialed.wait_for(30s) != std::future_status::ready) std::abort();
    return {dialed.get(), std::move(conn)};
  }

  // A connected pair, or a test failure.
  std::pair<WirePtr, std::unique_ptr<PeerConn>> Pair(Peer& peer) {
    auto [wire, conn] = Connect(peer, peer.address());
    EXPECT_TRUE(wire.ok()) << (wire.ok() ? "" : wire.error().text());
    EXPECT_NE(conn, nullptr);
    if (!wire.ok() || !conn) std::abort();
    return {*wire, std::move(conn)};
  }

  // One frame; with a read deadline first when `deadline` is set.
  Result<Message> Read(const WirePtr& wire, std::optional<Duration> deadline = std::nullopt) {
    return Run<Result<Message>>(wire->strand(), [wire, deadline]() -> asio::awaitable<Result<Message>> {
      if (deadline) wire->SetReadDeadline(*deadline);
      Message m;
      if (Status s = co_await wire->read(m); !s) co_return s.error();
      co_return m;
    });
  }
  Status Send(const WirePtr& wire, const Message& m) {
    return Run<Status>(wire->strand(), [wire, &m]() -> asio::awaitable<Status> {
      co_return co_await wire->send(m);
    });
  }

  Timings timings;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  CancelToken token_;
};

Message Data(std::string payload) {
  return Message{protocol::TypeData, {}, protocol::Payload::Copy(payload)};
}

std::string Pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    s[i] = static_cast<char>(seed >> 16);
  }
  return s;
}

// ---- tests ----------------------------------------------------------------------

// Payload sizes around record and buffer boundaries, each sent by the peer in
// pieces that cut records at arbitrary places, and each echoed by the client.
TEST_F(TlsLinkTest, FramesOfAnySizeCrossRecordsAndReadsIntact) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  const std::vector<size_t> sizes = {0, 1, 16383, 16384, 16385, 65535, 300001, 1 << 20, 4 << 20};
  const std::vector<size_t> pieces = {1, 7, 4099, 65536, SIZE_MAX};
  uint32_t seed = 1;
  for (size_t size : sizes) {
    for (size_t piece : pieces) {
      if (piece < 4096 && size > 70000) continue;  // tiny pieces only for the smaller frames
      const std::string payload = Pattern(size, seed++);
      ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data(payload)), piece));
      auto m = Read(wire);
      ASSERT_TRUE(m.ok()) << m.error().text();
      EXPECT_EQ(m->Type, protocol::TypeData);
      ASSERT_EQ(m->Data.size(), size);
      EXPECT_TRUE(m->Data.text() == payload) << "size " << size << " piece " << piece;

      // Large frames fill the socket buffers: the peer reads while the client writes.
      auto sent = std::async(std::launch::async, [&, w = wire] { return Send(w, m.value()); });
      auto echoed = conn->ReadFrame();
      ASSERT_TRUE(sent.get().ok());
      ASSERT_TRUE(echoed.has_value());
      EXPECT_TRUE(echoed->Data.text() == payload);
    }
  }
}

// Several frames in one record and one frame over many records, read one by one.
TEST_F(TlsLinkTest, FramesSharingRecordsAreReadOneByOne) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  std::string plain;
  std::vector<std::string> payloads;
  for (int i = 0; i < 50; ++i) {
    payloads.push_back(Pattern(static_cast<size_t>(i * 37), static_cast<uint32_t>(i)));
    auto frame = protocol::Encode(Data(payloads.back()));
    plain.append(reinterpret_cast<const char*>(frame->data()), frame->size());
  }
  ASSERT_TRUE(conn->SendRaw(conn->Seal(plain)));
  for (const auto& p : payloads) {
    auto m = Read(wire);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_TRUE(m->Data.text() == p);
  }
}

// Each read yields its own message: a payload still held keeps its bytes
// while later frames are read.
TEST_F(TlsLinkTest, HeldPayloadsKeepTheirBytes) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  std::vector<Message> held;
  std::vector<std::string> sent;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(Pattern(70000, static_cast<uint32_t>(100 + i)));
    ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data(sent.back()))));
    auto m = Read(wire);
    ASSERT_TRUE(m.ok()) << m.error().text();
    held.push_back(std::move(*m));
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].Data.text() == sent[i]) << i;
}

struct EndCase {
  const char* name;
  // What the peer sends after the frame prefix `prefix` bytes long.
  enum class End { CloseNotify, Fin, FinMidRecord } end;
  size_t prefix;         // plaintext bytes of the next frame sent first, in whole records
  const char* expected;  // the read's error text
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class StreamEnd : public TlsLinkTest, public testing::WithParamInterface<EndCase> {};

// "EOF" when the stream ends before the first byte of a read (the 4 length
// bytes or the body), "unexpected EOF" within one, whether the peer sent
// close_notify or only ended TCP. A record cut short gives no bytes.
TEST_P(StreamEnd, ReadsAsEOFOrUnexpectedEOF) {
  const EndCase& c = GetParam();
  Peer peer;
  auto [wire, conn] = Pair(peer);
  // One whole frame first: it is read normally.
  ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data("first"))));
  auto first = Read(wire);
  ASSERT_TRUE(first.ok()) << first.error().text();

  auto frame = protocol::Encode(Data(std::string(100, 'n')));
  const std::string next(reinterpret_cast<const char*>(frame->data()), frame->size());
  if (c.prefix > 0) {
    ASSERT_TRUE(conn->SendRaw(conn->Seal(next.substr(0, c.prefix))));
  }
  switch (c.end) {
    case EndCase::End::CloseNotify:
      ASSERT_TRUE(conn->SendRaw(conn->CloseNotify()));
      break;
    case EndCase::End::Fin:
      conn->Fin();
      break;
    case EndCase::End::FinMidRecord: {
      const std::string record = conn->Seal(next.substr(c.prefix));
      ASSERT_TRUE(conn->SendRaw(record.substr(0, record.size() / 2)));
      conn->Fin();
      break;
    }
  }
  auto m = Read(wire);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), c.expected);
  EXPECT_EQ(m.error().Has(ErrorKind::EndOfStream), std::string(c.expected) == "EOF");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, StreamEnd,
    testing::Values(EndCase{"CloseNotifyAtBoundary", EndCase::End::CloseNotify, 0, "EOF"},
                    EndCase{"FinAtBoundary", EndCase::End::Fin, 0, "EOF"},
                    EndCase{"CloseNotifyInLength", EndCase::End::CloseNotify, 2, "unexpected EOF"},
                    EndCase{"CloseNotifyAfterLength", EndCase::End::CloseNotify, 4, "EOF"},
                    EndCase{"CloseNotifyInBody", EndCase::End::CloseNotify, 30, "unexpected EOF"},
                    EndCase{"FinInLength", EndCase::End::Fin, 3, "unexpected EOF"},
                    EndCase{"FinInBody", EndCase::End::Fin, 30, "unexpected EOF"},
                    EndCase{"FinMidRecordAtBoundary", EndCase::End::FinMidRecord, 0, "EOF"},
                    EndCase{"FinMidRecordInBody", EndCase::End::FinMidRecord, 30,
                            "unexpected EOF"}),
    [](const auto& info) { return std::string(info.param.name); });

// A fatal alert from the peer is a TLS error, not the end of the stream.
TEST_F(TlsLinkTest, AFatalAlertFailsTheReadWithTheLibrarysText) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  ASSERT_TRUE(conn->SendRaw(conn->FatalAlert()));
  auto m = Read(wire);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text(), "EOF");
  EXPECT_NE(m.error().text(), "unexpected EOF");
  EXPECT_FALSE(m.error().text().empty());
}

// A record that does not decrypt fails the read, and the alert that the
// client's TLS layer produced while reading reaches the peer on its own.
TEST_F(TlsLinkTest, ARecordThatDoesNotDecryptIsAnsweredWithAnAlert) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  ASSERT_TRUE(conn->SendRaw(PeerConn::Garbage()));
  auto m = Read(wire);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.error().text(), "EOF");
  EXPECT_NE(m.error().text(), "unexpected EOF");
  EXPECT_FALSE(conn->ReadPlain(1).has_value());
  EXPECT_EQ(conn->failure(), SSL_AD_REASON_OFFSET + SSL_AD_BAD_RECORD_MAC);
}

// A key update that asks for one in return: the client's answer goes out on
// its own, and frames keep flowing both ways under the new keys.
TEST_F(TlsLinkTest, AKeyUpdateIsAnsweredAndTrafficGoesOn) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  for (int round = 0; round < 3; ++round) {
    const std::string payload = Pattern(40000, static_cast<uint32_t>(round));
    std::string records = conn->KeyUpdate();  // first: the frame goes under the new keys
    records += conn->SealFrame(Data(payload));
    ASSERT_TRUE(conn->SendRaw(records));
    auto m = Read(wire);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_TRUE(m->Data.text() == payload);
    Message back = Data(payload);
    ASSERT_TRUE(Send(wire, back).ok());
    auto echoed = conn->ReadFrame();
    ASSERT_TRUE(echoed.has_value());
    EXPECT_TRUE(echoed->Data.text() == payload);
  }
}

// The read deadline closes the connection; the read reports a time-out.
TEST_F(TlsLinkTest, AnExpiredReadDeadlineReadsAsATimeout) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  auto m = Read(wire, Duration(50ms));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), TimedOut().text());
  EXPECT_TRUE(wire->closed());
}

// A peer that stops reading: the write that cannot finish within the write
// deadline fails with a time-out and closes the connection.
TEST_F(TlsLinkTest, AWriteBlockedPastItsDeadlineTimesOut) {
  Peer peer(build::ClientCertPEM, build::ClientKeyPEM, 4096);
  timings.writeDeadline = 200ms;
  auto [wire, conn] = Pair(peer);
  const Message big = Data(std::string(1 << 20, 'w'));
  Status s;
  for (int i = 0; i < 256 && s.ok(); ++i) s = Send(wire, big);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), TimedOut().text());
  EXPECT_TRUE(wire->closed());
}

// A read deadline ends only the read it was set for: once that read has
// completed, or while no read is pending, its passing closes nothing.
TEST_F(TlsLinkTest, AReadDeadlineEndsOnlyItsOwnRead) {
  struct Case {
    const char* name;
    bool readFirst;  // a frame is read under the deadline before it passes
  };
  for (const Case& c : {Case{"after a completed read", true}, Case{"with no read pending", false}}) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto [wire, conn] = Pair(peer);
    if (c.readFirst) {
      ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data("one"))));
      auto m = Read(wire, Duration(50ms));
      ASSERT_TRUE(m.ok()) << m.error().text();
    } else {
      Run<bool>(wire->strand(), [wire = wire]() -> asio::awaitable<bool> {
        wire->SetReadDeadline(50ms);
        co_return true;
      });
    }
    std::this_thread::sleep_for(200ms);  // well past the deadline
    EXPECT_FALSE(wire->closed());
    ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data("two"))));
    auto next = Read(wire);
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->Data.text(), "two");
  }
}

// A connection that closes itself tells its pending read why: a write
// deadline reads as a time-out, a close for a cause as that cause, and only
// a plain close (the owner cancelling) as a cancellation.
TEST_F(TlsLinkTest, APendingReadEndsWithTheCauseOfTheClose) {
  auto pendingRead = [](const WirePtr& wire) {
    return asio::co_spawn(
        wire->strand(),
        [wire]() -> asio::awaitable<Status> {
          Message m;
          co_return co_await wire->read(m);
        },
        asio::use_future);
  };
  {
    SCOPED_TRACE("write deadline");
    Peer peer(build::ClientCertPEM, build::ClientKeyPEM, 4096);
    timings.writeDeadline = 200ms;
    auto [wire, conn] = Pair(peer);
    auto pending = pendingRead(wire);
    const Message big = Data(std::string(1 << 20, 'w'));
    Status s;
    for (int i = 0; i < 256 && s.ok(); ++i) s = Send(wire, big);
    ASSERT_FALSE(s.ok());
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    Status r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), TimedOut().text());
    EXPECT_FALSE(r.error().Has(ErrorKind::Canceled));
    timings = Timings{};
  }
  {
    SCOPED_TRACE("close for a cause");
    Peer peer;
    auto [wire, conn] = Pair(peer);
    auto pending = pendingRead(wire);
    wire->CloseFor(Error("broken pipe"));
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    Status r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "broken pipe");
    EXPECT_FALSE(r.error().Has(ErrorKind::Canceled));
  }
  {
    SCOPED_TRACE("plain close");
    Peer peer;
    auto [wire, conn] = Pair(peer);
    auto pending = pendingRead(wire);
    std::this_thread::sleep_for(20ms);  // let the read start
    wire->Close();
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
    Status r = pending.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Has(ErrorKind::Canceled)) << r.error().text();
  }
}

// Close from another thread ends a pending read, which is not read as EOF.
TEST_F(TlsLinkTest, CloseFromAnyThreadEndsAPendingRead) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  auto pending = asio::co_spawn(
      wire->strand(),
      [wire = wire]() -> asio::awaitable<Status> {
        Message m;
        co_return co_await wire->read(m);
      },
      asio::use_future);
  wire->Close();  // before or after the read has started: it fails either way
  ASSERT_EQ(pending.wait_for(30s), std::future_status::ready);
  Status s = pending.get();
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(s.error().Has(ErrorKind::EndOfStream));
  EXPECT_TRUE(wire->closed());
}

// A connection watched before its first use: whatever the server sends, and
// the end of the stream, end the watch with an error; a watch stopped with
// nothing received ends well and leaves the stream as it was.
TEST_F(TlsLinkTest, AWatchEndsOnAnyInputAndStopsWithoutLosingAByte) {
  struct Case {
    const char* name;
    std::function<void(PeerConn&)> act;  // null: nothing, the watch is stopped
  };
  const Case cases[] = {
      {"nothing, stopped", nullptr},
      {"a frame", [](PeerConn& c) { c.SendRaw(c.SealFrame(Data("early"))); }},
      {"close_notify", [](PeerConn& c) { c.SendRaw(c.CloseNotify()); }},
      {"TCP end", [](PeerConn& c) { c.Fin(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    auto [wire, conn] = Pair(peer);
    auto watch = asio::co_spawn(
        wire->strand(),
        [wire = wire]() -> asio::awaitable<Status> { co_return co_await wire->watch(30s); },
        asio::use_future);
    if (c.act) {
      c.act(*conn);
      ASSERT_EQ(watch.wait_for(30s), std::future_status::ready);
      EXPECT_FALSE(watch.get().ok());
      continue;
    }
    // Stopped again until it has ended: the watch may not have begun to wait yet.
    do {
      asio::post(wire->strand(), [wire = wire] { wire->stopWatch(); });
    } while (watch.wait_for(10ms) != std::future_status::ready);
    const Status s = watch.get();
    EXPECT_TRUE(s.ok()) << s.error().text();
    EXPECT_FALSE(wire->closed());
    ASSERT_TRUE(conn->SendRaw(conn->SealFrame(Data("after"))));
    auto m = Read(wire);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->Data.text(), "after");
  }
}

// Frames written from several tasks at once never interleave.
TEST_F(TlsLinkTest, ConcurrentSendsStayWholeFrames) {
  Peer peer;
  auto [wire, conn] = Pair(peer);
  constexpr int kTasks = 4, kEach = 20;
  std::vector<std::future<Status>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    Strand other = asio::make_strand(io_);  // sends hop to the wire's strand
    tasks.push_back(asio::co_spawn(
        other,
        [wire = wire, t]() -> asio::awaitable<Status> {
          for (int i = 0; i < kEach; ++i) {
            const Message m = Data(std::string(30000 + static_cast<size_t>(t), char('a' + t)));
            if (Status s = co_await wire->send(m); !s) co_return s;
          }
          co_return Status{};
        },
        asio::use_future));
  }
  std::vector<int> seen(kTasks, 0);
  for (int i = 0; i < kTasks * kEach; ++i) {
    auto m = conn->ReadFrame();
    ASSERT_TRUE(m.has_value());
    const int t = m->Data.text()[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kTasks);
    EXPECT_EQ(m->Data.size(), 30000u + static_cast<size_t>(t));
    EXPECT_EQ(m->Data.text().find_first_not_of(char('a' + t)), std::string_view::npos);
    ++seen[static_cast<size_t>(t)];
  }
  for (auto& f : tasks) EXPECT_TRUE(f.get().ok());
  for (int n : seen) EXPECT_EQ(n, kEach);
}

// The server name is the dialled host, none for an IP literal; the socket
// has no Nagle delay and keep-alive on.
TEST_F(TlsLinkTest, ServerNameAndSocketOptions) {
  Peer peer;
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto [wire, conn] = Connect(peer, peer.address(host));
    ASSERT_TRUE(wire.ok()) << wire.error().text();
    ASSERT_NE(conn, nullptr);
    const char* name = SSL_get_servername(conn->ssl(), TLSEXT_NAMETYPE_host_name);
    if (host == "localhost") {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, "localhost");
    } else {
      EXPECT_EQ(name, nullptr) << name;
    }
    const int fd = (*wire)->socket().native_handle();
    int value = 0;
    socklen_t len = sizeof value;
    getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len);
    EXPECT_EQ(value, 1);
    getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &len);
    EXPECT_EQ(value, 1);
    getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &value, &len);
    EXPECT_EQ(value, 30);
    (*wire)->Close();
  }
}

// A server with another key is refused with the pin message.
TEST_F(TlsLinkTest, AnotherServerKeyIsRefusedWithThePinMessage) {
  test::TestKey other = test::TestKey::Generate();
  const std::string cert = test::MakeCert(other, other, {.subject = "elsewhere"});
  Peer peer(cert, other.PrivatePEM());
  Strand strand = asio::make_strand(io_);
  auto tls = security::TLSConfig();
  ASSERT_TRUE(tls.ok());
  auto dialed = asio::co_spawn(
      strand,
      [this, strand, address = peer.address(), config = *tls]() -> asio::awaitable<Result<WirePtr>> {
        co_return co_await DialServer(strand, address, config, timings, timings.dial, token_);
      },
      asio::use_future);
  auto conn = peer.Accept(false);
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->Handshake());  // the client refuses and tells the peer so
  ASSERT_EQ(dialed.wait_for(30s), std::future_status::ready);
  auto wire = dialed.get();
  ASSERT_FALSE(wire.ok());
  EXPECT_EQ(wire.error().text(), security::PinMismatch);
}

// TCP that does not connect: refused at once with the platform's text, or
// pending (a listener whose queue is full drops the SYN) until the limit or
// the token ends the dial.
TEST_F(TlsLinkTest, ATcpConnectionThatFailsOrHangsEndsTheDial) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto tls = security::TLSConfig();
  ASSERT_TRUE(tls.ok());
  auto dial = [&](Duration limit, CancelToken token) {
    Strand strand = asio::make_strand(io_);
    return asio::co_spawn(
        strand,
        [this, strand, address, config = *tls, limit, token]() -> asio::awaitable<Result<WirePtr>> {
          co_return co_await DialServer(strand, address, config, timings, limit, token);
        },
        asio::use_future);
  };

  {  // nothing listens yet
    auto refused = dial(10s, token_).get();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "dial " + address + ": " + std::strerror(ECONNREFUSED));
  }
  ASSERT_EQ(::listen(listener, 0), 0);
  const int filler = ::socket(AF_INET, SOCK_STREAM, 0);  // takes the only place in the queue
  ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  {
    auto timedOut = dial(100ms, token_).get();
    ASSERT_FALSE(timedOut.ok());
    EXPECT_TRUE(timedOut.error().Has(ErrorKind::Timeout)) << timedOut.error().text();
    EXPECT_EQ(timedOut.error().text(), "dial " + address + ": i/o timeout");
  }
  {
    CancelToken token;
    auto pending = dial(30s, token);
    token.Cancel();
    auto cancelled = pending.get();
    ASSERT_FALSE(cancelled.ok());
    EXPECT_TRUE(cancelled.error().Has(ErrorKind::Canceled)) << cancelled.error().text();
  }
  ::close(filler);
  ::close(listener);
}

// A peer that accepts TCP but never answers the handshake: the dial gives up
// at its limit with a time-out, or at once when the token is cancelled.
TEST_F(TlsLinkTest, ASilentHandshakeEndsAtTheLimitOrOnCancel) {
  Peer peer;
  for (bool cancel : {false, true}) {
    Strand strand = asio::make_strand(io_);
    auto tls = security::TLSConfig();
    ASSERT_TRUE(tls.ok());
    CancelToken token;
    const Duration limit = cancel ? Duration(30s) : Duration(100ms);
    auto dialed = asio::co_spawn(
        strand,
        [this, strand, address = peer.address(), config = *tls, token,
         limit]() -> asio::awaitable<Result<WirePtr>> {
          co_return co_await DialServer(strand, address, config, timings, limit, token);
        },
        asio::use_future);
    auto conn = peer.Accept(false);
    ASSERT_NE(conn, nullptr);
    if (cancel) token.Cancel();
    ASSERT_EQ(dialed.wait_for(30s), std::future_status::ready);
    auto wire = dialed.get();
    ASSERT_FALSE(wire.ok());
    if (cancel) {
      EXPECT_TRUE(wire.error().Has(ErrorKind::Canceled)) << wire.error().text();
    } else {
      EXPECT_TRUE(wire.error().Has(ErrorKind::Timeout)) << wire.error().text();
      EXPECT_NE(wire.error().text().find("i/o timeout"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace lunvar::client
