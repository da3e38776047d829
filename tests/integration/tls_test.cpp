#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "common/build_settings.hpp"
#include "security/tls.hpp"
#include "support/certs.hpp"
#include "support/tls_server.hpp"

namespace lunvar::security {
namespace {
namespace asio = boost::asio;
using test::CertOptions;
using test::MakeCert;
using test::TestKey;

// A blocking client over the configuration: handshake, then read the server's
// byte (and with it the session tickets sent before it).
Status Dial(TLSConfiguration config, uint16_t port, bool* resumed = nullptr) {
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, *config.context);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
  if (Status s = PrepareClient(stream.native_handle(), config); !s) return s;
  boost::system::error_code ec;
  stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return HandshakeError(stream.native_handle(), ec);
  char byte = 0;
  asio::read(stream, asio::buffer(&byte, 1), ec);
  if (ec) return Error::FromCode(ec);
  if (resumed != nullptr) *resumed = SSL_session_reused(stream.native_handle()) == 1;
  return {};
}

class PinnedTLS : public testing::Test {
 protected:
  TestKey pinned = TestKey::Generate();
  TestKey other = TestKey::Generate();
  std::string clientCert = MakeCert(pinned, pinned, {.subject = "client"});
  TLSConfiguration config() {
    auto c = TLSConfigFrom(clientCert, pinned.PrivatePEM());
    EXPECT_TRUE(c.ok()) << c.error().text();
    return *c;
  }
  Status DialServer(test::TlsServerOptions options) {
    test::TlsTestServer server(std::move(options));
    return Dial(config(), server.port());
  }
};

struct AcceptCase {
  const char* name;
  CertOptions options;
  bool signedByOther;
};

void PrintTo(const AcceptCase& c, std::ostream* os) { *os << c.name; }

class PinnedKeyAccepted : public PinnedTLS, public testing::WithParamInterface<AcceptCase> {};

TEST_P(PinnedKeyAccepted, WhateverElseTheCertificateSays) {
  const auto& c = GetParam();
  std::string cert = MakeCert(pinned, c.signedByOther ? other : pinned, c.options);
  Status s = DialServer({.certChainPEM = cert, .keyPEM = pinned.PrivatePEM()});
  EXPECT_TRUE(s.ok()) << s.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, PinnedKeyAccepted,
    testing::Values(AcceptCase{"otherSubject", {.subject = "someone-else"}, false},
                    AcceptCase{"otherIssuer", {.subject = "s", .issuer = "Some CA"}, true},
                    AcceptCase{"expired", {.notBeforeDays = -30, .notAfterDays = -1}, false},
                    AcceptCase{"selfSigned", {.subject = "self"}, false},
                    AcceptCase{"otherHost", {.dnsName = "elsewhere.example"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PinnedTLS, AnotherKeyForTheDialledHostIsRefused) {
  TestKey ca = TestKey::Generate();
  std::string cert = MakeCert(other, ca, {.subject = "tunnel.example", .issuer = "Public CA",
                                          .dnsName = "tunnel.example"});
  TLSConfiguration c = config();
  c.ServerName = "tunnel.example";
  test::TlsTestServer server({.certChainPEM = cert, .keyPEM = other.PrivatePEM()});
  Status s = Dial(c, server.port());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), PinMismatch);
}

TEST_F(PinnedTLS, PinnedKeyOnlyInAnIntermediateIsRefused) {
  std::string intermediate = MakeCert(pinned, pinned, {.subject = "intermediate", .ca = true});
  std::string leaf = MakeCert(other, pinned, {.subject = "leaf", .issuer = "intermediate"});
  Status s = DialServer({.certChainPEM = leaf + intermediate, .keyPEM = other.PrivatePEM()});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), PinMismatch);
}

TEST_F(PinnedTLS, ServerCappedAtTLS11IsRefused) {
  std::string cert = MakeCert(pinned, pinned, {});
  Status s = DialServer(
      {.certChainPEM = cert, .keyPEM = pinned.PrivatePEM(), .maxVersion = TLS1_1_VERSION});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text(), PinMismatch);
}

TEST_F(PinnedTLS, ClientCertificateOnlyWhenAsked) {
  std::string cert = MakeCert(pinned, pinned, {});
  {
    test::TlsTestServer server({.certChainPEM = cert, .keyPEM = pinned.PrivatePEM()});
    ASSERT_TRUE(Dial(config(), server.port()).ok());
    EXPECT_EQ(server.LastClientCert(), "");
  }
  test::TlsTestServer asking(
      {.certChainPEM = cert, .keyPEM = pinned.PrivatePEM(), .requestClientCert = true});
  ASSERT_TRUE(Dial(config(), asking.port()).ok());
  EXPECT_EQ(asking.LastClientCert(), clientCert);
}

TEST_F(PinnedTLS, ConfigurationsAreIndependent) {
  TLSConfiguration a = config();
  TLSConfiguration b = config();
  a.ServerName = "a.example";
  EXPECT_EQ(b.ServerName, "");
  EXPECT_NE(a.context.get(), b.context.get());
  TLSConfiguration copy = a;
  copy.ServerName = "copy.example";
  EXPECT_EQ(a.ServerName, "a.example");
  EXPECT_NE(a.sessions.get(), b.sessions.get());
  EXPECT_EQ(a.sessions.get(), copy.sessions.get());
}

// Session resumption: what a pinned handshake's server issued is offered again
// where asked (work connections), and nothing else is ever resumed.
TEST_F(PinnedTLS, ResumesOnlyWhereAskedAndOnlyWhatTheServerIssued) {
  const std::string cert = MakeCert(pinned, pinned, {});
  struct Case {
    const char* name;
    bool tickets;  // the server issues session tickets
    bool resume;   // the dial offers the kept session
    bool resumed;  // so the second handshake resumes
  };
  const Case cases[] = {{"ticketsOffered", true, true, true},
                        {"ticketsNotOffered", true, false, false},
                        {"noTickets", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TlsTestServer server(
        {.certChainPEM = cert, .keyPEM = pinned.PrivatePEM(), .issueTickets = c.tickets});
    TLSConfiguration tls = config();
    tls.SessionKey = "127.0.0.1:" + std::to_string(server.port());
    tls.Resume = c.resume;
    bool first = true, second = false;
    ASSERT_TRUE(Dial(tls, server.port(), &first).ok());
    EXPECT_FALSE(first);
    EXPECT_EQ(tls.sessions->Has(tls.SessionKey), c.tickets);
    ASSERT_TRUE(Dial(tls, server.port(), &second).ok());
    EXPECT_EQ(second, c.resumed);
    EXPECT_EQ(server.Handshakes(), 2);
  }
}

TEST_F(PinnedTLS, AServerThatCannotResumeMeetsThePinCheckAgain) {
  test::TlsTestServer good({.certChainPEM = MakeCert(pinned, pinned, {}),
                            .keyPEM = pinned.PrivatePEM()});
  TLSConfiguration tls = config();
  tls.SessionKey = "tunnel.example:443";  // the same server address, now answered by another
  tls.Resume = true;
  ASSERT_TRUE(Dial(tls, good.port()).ok());
  ASSERT_TRUE(tls.sessions->Has(tls.SessionKey));
  test::TlsTestServer impostor({.certChainPEM = MakeCert(other, other, {}),
                                .keyPEM = other.PrivatePEM()});
  Status s = Dial(tls, impostor.port());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), PinMismatch);
  bool resumed = false;
  ASSERT_TRUE(Dial(tls, good.port(), &resumed).ok());
  EXPECT_TRUE(resumed);
}

TEST_F(PinnedTLS, BuiltInSettingsMakeAConfiguration) {
  auto c = TLSConfig();
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_FALSE(build::CertFile.empty());
}

struct BrokenCase {
  const char* name;
  std::string cert;
  std::string key;
  const char* exact;  // exact error text, or empty for any library text
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class BrokenSettings : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenSettings, FailWithoutAConfiguration) {
  auto c = TLSConfigFrom(GetParam().cert, GetParam().key);
  ASSERT_FALSE(c.ok());
  EXPECT_FALSE(c.error().text().empty());
  if (*GetParam().exact) {
    EXPECT_EQ(c.error().text(), GetParam().exact);
  }
}

TestKey key1 = TestKey::Generate();
TestKey key2 = TestKey::Generate();
std::string cert1 = MakeCert(key1, key1, {});

INSTANTIATE_TEST_SUITE_P(
    Settings, BrokenSettings,
    testing::Values(
        BrokenCase{"noPemBlock", "not a certificate", key1.PrivatePEM(), ""},
        BrokenCase{"garbledCert",
                   "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
                   key1.PrivatePEM(), ""},
        BrokenCase{"garbledKey", cert1, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", ""},
        BrokenCase{"keyOfAnotherCert", cert1, key2.PrivatePEM(), ""},
        BrokenCase{"emptyKey", cert1, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServerName, IsTheHostUnlessAnIPLiteral) {
  EXPECT_EQ(ServerNameFor("tunnel.example.net"), "tunnel.example.net");
  EXPECT_EQ(ServerNameFor("127.0.0.1"), "");
  EXPECT_EQ(ServerNameFor("::1"), "");
  EXPECT_EQ(ServerNameFor("2001:db8::7"), "");
  EXPECT_EQ(ServerNameFor("localhost"), "localhost");
}

}  // namespace
}  // namespace lunvar::security
