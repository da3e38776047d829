/*
 * Drives the HTTP client against servers on the loopback interface and checks what goes over the
 * wire, what comes back and how failures are worded. A test sets a canned reply for a path,
 * performs a request and then reads the server's record of requests, which also proves when
 * nothing was sent. Replies that are delayed for an hour or stall after a few bytes leave the
 * client's own limit or a cancellation as the thing that ends the transfer. Handlers and sinks run
 * while Perform is in progress, so the tests that cancel from a second thread use a promise to
 * wait for the right moment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "devserver/mgmt/mgmt_server.hpp"
#include "http/client.hpp"
#include "proxy_server.hpp"
#include "integration/http/loopback.hpp"

namespace lunvar::http {
namespace {

using devserver::MgmtServer;
using devserver::Reply;
using testing::EndsWith;
using testing::HasSubstr;
using testing::Not;

// The limit test expects this number written out in the error text, so the two have to change
// together.
constexpr std::size_t FourMiB = 4194304;

// One HTTPS substitute server trusted through SSL_CERT_FILE, one plain-HTTP one.
class HttpClient : public testing::Test {
 protected:
  test::ScopedEnv env;
  // Declared before the servers because the TLS server's initializer uses its path; destruction
  // runs in reverse, so the servers are gone before the directory is.
  test::TempDir dir;
  MgmtServer tls{{.tls = true, .caCertFile = dir.path() / "ca.pem"}};
  MgmtServer plain{{.tls = false}};
  // Loopback answers within milliseconds; 90 ms stands for the 30-second limits.
  Timings timings = Timings{}.Scaled(0.003);

  void SetUp() override { env.Set("SSL_CERT_FILE", (dir.path() / "ca.pem").string()); }

  // The default token is one that nobody cancels, for tests that are not about cancellation.
  static Result<Response> Get(const Client& client, const std::string& url,
                              const CancelToken& cancel = {}) {
    return client.Perform({.url = url}, cancel);
  }
};

Reply Text(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.contentType = "text/plain";
  return r;
}

// Answers 302 unless the caller changes the status afterwards. The location may be a bare path,
// which the client resolves against the request's address.
Reply RedirectTo(std::string location) {
  Reply r = Text("moved", 302);
  r.location = std::move(location);
  return r;
}

TEST_F(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  Reply answer = Text("{\"ok\":true}", 201);
  answer.headers = {{"X-Answer", "42"}};
  tls.SetRoute("/echo", answer);
  Client client;
  auto r = client.Perform(
      {.method = "POST",
       .url = tls.BaseURL() + "/echo?a=1",
       .headers = {{"Content-Type", "application/json; charset=utf-8"}, {"user_id", "KEY"}},
       .body = "{\"x\":1}"},
      {});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // Looked up in lower case although it was sent as "X-Answer": header names are compared without
  // regard to case.
  EXPECT_EQ(r->Header("x-answer"), "42");
  // The 11 characters of {"ok":true}, as declared by the server.
  EXPECT_EQ(r->contentLength, 11);
  auto seen = tls.RequestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].query, "a=1");
  EXPECT_EQ(seen[0].body, "{\"x\":1}");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(seen[0].Header("user_id"), "KEY");
  // A missing header reads as an empty string. An Expect header would have the client hold back
  // the body for an interim answer, so none may be sent.
  EXPECT_EQ(seen[0].Header("Expect"), "");
}

TEST_F(HttpClient, InMemoryBodyLimitAllowsExactlyTheLimit) {
  struct Case {
    std::size_t bodySize;
    std::size_t limit;
    bool ok;
  };
  // Covers both sides of the limit: 4194304 bytes pass, 4194305 fail, and a limit of 0 means no
  // limit, so the larger body passes again.
  for (const Case& c : {Case{FourMiB, FourMiB, true}, Case{FourMiB + 1, FourMiB, false},
                        Case{FourMiB + 1, 0, true}}) {
    SCOPED_TRACE(testing::Message() << c.bodySize << " bytes, limit " << c.limit);
    tls.SetRoute("/big", devserver::PaddedArrayReply(c.bodySize));
    auto r = Client().Perform({.url = tls.BaseURL() + "/big", .maxBody = c.limit}, {});
    // The error is read just when there is one; the conditional keeps a successful result from
    // being asked for it.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text());
    if (r.ok()) {
      EXPECT_EQ(r->body.size(), c.bodySize);
    } else {
      EXPECT_THAT(r.error().text(), HasSubstr("larger than 4194304 bytes"));
    }
  }
}

TEST_F(HttpClient, StreamsTheBodyIntoTheSinkAfterTheHead) {
  std::string bytes(200000, 'x');
  // Different first and last bytes reveal blocks that arrive in the wrong order, which a uniform
  // body of the right length would hide.
  bytes[0] = 'a';
  bytes.back() = 'z';
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength ? "declared length" : "chunked");
    Reply r = Text(bytes);
    // Without a declared length the body is sent in chunks, and the head then reports -1 as its
    // length.
    r.contentLength = withLength;
    tls.SetRoute("/stream", r);
    std::vector<std::string> events;
    std::string received;
    auto res = Client().Perform({.url = tls.BaseURL() + "/stream",
                                 .onHead =
                                     [&](const Head& h) {
                                       events.push_back("head " + std::to_string(h.status) + " " +
                                                        std::to_string(h.contentLength));
                                       return Status{};
                                     },
                                 .sink =
                                     [&](std::string_view block) {
                                       // Noted for the first block alone, while nothing has been
                                       // received yet, so the event list has two entries however
                                       // many blocks arrive.
                                       if (received.empty()) events.push_back("body");
                                       received.append(block);
                                       return Status{};
                                     }},
                                {});
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(received, bytes);
    // With a sink the response keeps no second copy of the body.
    EXPECT_TRUE(res->body.empty());
    const std::string length = withLength ? "200000" : "-1";
    EXPECT_EQ(events, (std::vector<std::string>{"head 200 " + length, "body"}));
  }
}

// An error returned by a callback comes back word for word, without the method and address that
// are put before the client's own transport errors.
TEST_F(HttpClient, HeadAndSinkErrorsEndTheTransferUnchanged) {
  tls.SetRoute("/empty", Text(""));
  tls.SetRoute("/data", Text("payload"));
  int heads = 0;
  auto refuseHead = Client().Perform({.url = tls.BaseURL() + "/empty",
                                      .onHead =
                                          [&](const Head&) {
                                            ++heads;
                                            return Status(Error("refused head"));
                                          }},
                                     {});
  ASSERT_FALSE(refuseHead.ok());
  EXPECT_EQ(refuseHead.error().text(), "refused head");
  EXPECT_EQ(heads, 1);  // also called for an empty body

  auto refuseBody = Client().Perform(
      {.url = tls.BaseURL() + "/data",
       .sink = [](std::string_view) { return Status(Error("disk full", ErrorKind::None)); }},
      {});
  ASSERT_FALSE(refuseBody.ok());
  EXPECT_EQ(refuseBody.error().text(), "disk full");
}

TEST_F(HttpClient, RedirectModes) {
  tls.SetRoute("/start", RedirectTo("/final"));
  tls.SetRoute("/final", Text("final"));
  std::vector<std::vector<std::string>> vias;
  // Notes the addresses already visited, so that the test can check afterwards what the policy was
  // given.
  auto allow = [&](std::string_view, const std::vector<std::string>& via) {
    vias.push_back(via);
    return Status{};
  };
  auto refuse = [](std::string_view, const std::vector<std::string>&) {
    return Status(Error("无效的更新下载重定向"));
  };
  struct Case {
    const char* name;
    ClientOptions options;
    long status;  // 0: an error
    std::size_t finalRequests;
  };
  const Case cases[] = {
      {"default follows", {.redirects = Redirects::Default}, 200, 1},
      {"off returns the redirect", {.redirects = Redirects::Off}, 302, 0},
      {"policy allows", {.redirects = Redirects::Policy, .redirectPolicy = allow}, 200, 1},
      {"policy refuses", {.redirects = Redirects::Policy, .redirectPolicy = refuse}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server; without clearing, requests for the final page would add up from
    // case to case.
    tls.ClearRequests();
    auto r = Get(Client(c.options), tls.BaseURL() + "/start");
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      // The error names the address the redirect pointed to, not the one first asked for, and the
      // policy's text follows it.
      EXPECT_EQ(r.error().text(), "Get \"" + tls.BaseURL() + "/final\": 无效的更新下载重定向");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->status, c.status);
    }
    // A refused redirect, or one that is not followed, must not touch its target at all.
    EXPECT_EQ(tls.RequestsTo("/final").size(), c.finalRequests);
  }
  // One entry in total: the allowing policy ran once, for the single hop, and was given the
  // starting address as the only one visited.
  EXPECT_EQ(vias, (std::vector<std::vector<std::string>>{{tls.BaseURL() + "/start"}}));
}

TEST_F(HttpClient, PolicyRedirectTurnsAPostIntoAGetAndKeepsItOn307) {
  tls.SetRoute("/see-other", RedirectTo("/target"));
  Reply keep = RedirectTo("/target");
  // RedirectTo answers 302; this makes the second route differ from the first in its status alone.
  keep.status = 307;
  tls.SetRoute("/temporary", keep);
  tls.SetRoute("/target", Text("done"));
  Client client({.redirects = Redirects::Policy,
                 .redirectPolicy = [](std::string_view, const auto&) { return Status{}; }});
  for (const char* start : {"/see-other", "/temporary"}) {
    ASSERT_TRUE(client.Perform({.method = "POST", .url = tls.BaseURL() + start, .body = "b"}, {}));
  }
  // The requests are in the order of the loop: after the 302 the POST arrived as a GET without its
  // body, after the 307 both method and body were kept.
  auto seen = tls.RequestsTo("/target");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "b");
}

TEST_F(HttpClient, CancellationEndsAStalledTransfer) {
  Reply stalled = Text(std::string(1000, 'x'));
  // Sends 10 of 1000 bytes and then stops, so the client is stuck in the body; the other route
  // keeps it waiting for the head.
  stalled.stallAfter = 10;
  tls.SetRoute("/stalled-body", stalled);
  Reply late = Text("late");
  late.delay = std::chrono::hours(1);
  tls.SetRoute("/stalled-head", late);
  for (const char* path : {"/stalled-body", "/stalled-head"}) {
    SCOPED_TRACE(path);
    CancelToken parent;
    // The request gets the child while the parent is cancelled, so this also proves that
    // cancellation is passed down.
    CancelToken cancel = parent.Child();
    std::promise<void> started;
    // Fires when the server has the request, so the cancellation hits a transfer under way and not
    // one that has yet to start. A promise can be set once, which fits the single request of each
    // round.
    tls.OnRequest([&](const devserver::RecordedRequest&) { started.set_value(); });
    std::thread canceller([&] {
      started.get_future().wait();
      parent.Cancel();
    });
    const auto begin = std::chrono::steady_clock::now();
    auto r = Get(Client(), tls.BaseURL() + path, cancel);
    const auto took = std::chrono::steady_clock::now() - begin;
    // The thread uses the promise and the parent token by reference, so it must end before they go
    // out of scope.
    canceller.join();
    // The handler refers to this round's promise and would be left dangling in the next one.
    tls.OnRequest(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Has(ErrorKind::Canceled)) << r.error().text();
    EXPECT_EQ(r.error().text(), "Get \"" + tls.BaseURL() + path + "\": context canceled");
    // The duration is just recorded with the test's result; no limit is asserted on it.
    RecordProperty(
        std::string("cancel_ms") + path,
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  }
}

TEST_F(HttpClient, AlreadyCancelledTokenSendsNothing) {
  CancelToken cancel;
  cancel.Cancel();
  // No route is set up for this path because the request must not reach the server; the empty
  // record below confirms it.
  auto r = Get(Client(), tls.BaseURL() + "/x", cancel);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(ErrorKind::Canceled));
  EXPECT_TRUE(tls.Requests().empty());
}

TEST_F(HttpClient, TimeOuts) {
  Reply late = Text("late");
  late.delay = std::chrono::hours(1);
  tls.SetRoute("/late", late);
  Reply stalled = Text(std::string(100, 'x'));
  stalled.stallAfter = 10;
  tls.SetRoute("/stalled", stalled);

  struct Case {
    const char* name;
    ClientOptions options;
    const char* path;
    const char* text;
  };
  // The overall limit gives the same text whether it runs out before the head or within the body.
  // The header limit has a wording of its own, so a caller can tell the two apart.
  const Case cases[] = {
      {"overall, waiting for headers", {.timeout = timings.httpRequest}, "/late", "i/o timeout"},
      {"overall, during the body", {.timeout = timings.httpRequest}, "/stalled", "i/o timeout"},
      {"response headers",
       {.headerTimeout = timings.httpRequest, .redirects = Redirects::Off},
       "/late",
       "timeout awaiting response headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Get(Client(c.options), tls.BaseURL() + c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Has(ErrorKind::Timeout)) << r.error().text();
    EXPECT_EQ(r.error().text(), "Get \"" + tls.BaseURL() + c.path + "\": " + c.text);
  }
}

TEST_F(HttpClient, HeaderTimeoutDoesNotLimitTheBody) {
  Reply stalled = Text(std::string(100, 'x'));
  stalled.stallAfter = 10;
  tls.SetRoute("/stalled", stalled);
  CancelToken cancel;
  std::promise<void> bodyStarted;
  std::thread canceller([&] {
    bodyStarted.get_future().wait();
    // Well past the header time-out, still waiting for the body.
    std::this_thread::sleep_for(5 * timings.httpRequest);
    cancel.Cancel();
  });
  bool first = true;
  auto r = Client({.headerTimeout = timings.httpRequest})
               .Perform({.url = tls.BaseURL() + "/stalled",
                         .sink =
                             [&](std::string_view) {
                               // The sink may be called more than once, but setting the promise a
                               // second time would throw; exchange lets just the first call
                               // through.
                               if (std::exchange(first, false)) bodyStarted.set_value();
                               return Status{};
                             }},
                        cancel);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Has(ErrorKind::Canceled)) << r.error().text();
}

TEST_F(HttpClient, CertificatesAreVerifiedAgainstSslCertFile) {
  tls.SetRoute("/x", Text("ok"));
  ASSERT_TRUE(Get(Client(), tls.BaseURL() + "/x").ok());
  // 127.0.0.1 and localhost are both in the server certificate.
  ASSERT_TRUE(Get(Client(), "https://localhost:" + std::to_string(tls.port()) + "/x").ok());

  // This server has a CA of its own that is not written to the trusted file, so the handshake has
  // to fail.
  MgmtServer other({.tls = true});  // signed by a CA nobody trusts
  auto r = Get(Client(), other.BaseURL() + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), HasSubstr("certificate"));

  // Without the variable the test's CA is no longer among the trusted ones, so the server accepted
  // above is now refused.
  env.Unset("SSL_CERT_FILE");
  EXPECT_FALSE(Get(Client(), tls.BaseURL() + "/x").ok());
}

TEST_F(HttpClient, ProxiesComeFromTheEnvironment) {
  // The plain server stands in for a forward proxy: it answers the absolute-form request itself.
  plain.SetRoute("/via-proxy", Text("proxied"));
  env.Set("http_proxy", plain.BaseURL());
  // Names under .invalid are reserved and never resolve, so an answer can come through the proxy
  // alone.
  auto r = Get(Client(), "http://upstream.lunvar.invalid/via-proxy");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->body, "proxied");
  auto seen = plain.RequestsTo("/via-proxy");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://upstream.lunvar.invalid/via-proxy");

  // An unreachable proxy makes an HTTPS request fail; no_proxy exempts the host.
  tls.SetRoute("/direct", Text("direct"));
  // Nothing is expected to listen on port 1, so connecting to this proxy fails.
  env.Set("https_proxy", "http://127.0.0.1:1");
  EXPECT_FALSE(Get(Client(), tls.BaseURL() + "/direct").ok());
  // The client must not fall back to a direct connection when the proxy cannot be reached.
  EXPECT_TRUE(tls.RequestsTo("/direct").empty());
  // The broken proxy stays set; the request succeeds because the host is now exempt from it.
  env.Set("no_proxy", "127.0.0.1");
  EXPECT_TRUE(Get(Client(), tls.BaseURL() + "/direct").ok());
}

TEST_F(HttpClient, TheProxySettingCarriesEveryRequestDespiteNoProxy) {
  tls.SetRoute("/set", Text("through"));
  env.Set("no_proxy", "*");  // the setting is not the environment's: no_proxy does not apply
  for (auto kind : {testproxy::Kind::Socks5, testproxy::Kind::HttpConnect}) {
    auto proxy = testproxy::ProxyServer::Start({.kind = kind, .user = "me", .password = "pw"});
    ASSERT_TRUE(proxy.ok()) << proxy.error().text();
    // socks5:// resolves names at the proxy, as the tunnel connections do.
    const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/set";
    const std::string setting = (*proxy)->url();
    // WithProxy takes a function, not a text. The lambda keeps its own copy of the setting, so it
    // does not depend on the loop's variable.
    auto r = Get(Client().WithProxy([setting] { return setting; }), url);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "through");
    // The proxy was given the name and not a resolved address, and it was given it once: this
    // proves both the route and where the name is looked up.
    EXPECT_EQ((*proxy)->destinations(),
              std::vector<std::string>{"localhost:" + std::to_string(tls.port())});
  }
  // An empty setting leaves the environment's rule.
  auto r = Get(Client().WithProxy([] { return std::string(); }), tls.BaseURL() + "/set");
  EXPECT_TRUE(r.ok()) << r.error().text();
}

TEST_F(HttpClient, SubstituteServiceAnswersDiscoveryPerToken) {
  tls.SetDiscovery(devserver::DiscoveryReply({{.protocol = "tcp",
                                               .remotePort = 20001,
                                               .hostname = "a.example",
                                               .localAddress = "127.0.0.1:22",
                                               .homeServer = " VIP1 ",
                                               .remark = "ssh"}}));
  // An answer for one particular token takes precedence over the general one set above. The token
  // holds a blank and an ampersand to test the decoding of the query.
  tls.SetDiscovery("a b&c", RedirectTo("/elsewhere"));
  // With redirects off, the 302 comes back as the answer and can be checked; following it would
  // hide it.
  Client discovery({.redirects = Redirects::Off});
  const std::string list = tls.BaseURL() + std::string(devserver::DiscoveryPath);

  auto all = Get(discovery, list + "?token=plain");
  ASSERT_TRUE(all.ok()) << all.error().text();
  EXPECT_EQ(all->status, 200);
  // The comparison is exact, including the order of the keys: the subdomain that was not set
  // appears as an empty text, and the blanks around the home server are kept.
  EXPECT_EQ(all->body,
            R"([{"protocol":"tcp","remotePort":20001,"subdomain":"","hostname":"a.example",)"
            R"("localAddress":"127.0.0.1:22","homeServer":" VIP1 ","remark":"ssh"}])");

  // "a+b%26c" decodes to "a b&c": the plus sign stands for a blank and %26 for the ampersand,
  // which would otherwise start a new parameter.
  auto special = Get(discovery, list + "?token=a+b%26c");
  ASSERT_TRUE(special.ok()) << special.error().text();
  EXPECT_EQ(special->status, 302);
  auto seen = tls.RequestsTo(devserver::DiscoveryPath);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Query("token"), "a b&c");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_TRUE(tls.RequestsTo("/elsewhere").empty());
}

TEST_F(HttpClient, TransportErrorsNameTheRequestWithoutSecrets) {
  // User, password, query and fragment are all left out of the error text, so just scheme, host,
  // port and path remain. The port is one where no server is expected, which provokes the error.
  auto r = Get(Client(), "http://user:pw@127.0.0.1:1/list?token=secret-token#frag");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::StartsWith("Get \"http://127.0.0.1:1/list\": "));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("secret-token")));
  EXPECT_THAT(r.error().text(), Not(HasSubstr("pw")));

  // A scheme other than HTTP or HTTPS is refused.
  auto ftp = Get(Client(), "ftp://127.0.0.1:1/x");
  EXPECT_FALSE(ftp.ok());
  // The line break in the value would begin a second header, so the request is refused before
  // anything is sent, as the server's empty record shows.
  auto bad = Client().Perform({.url = plain.BaseURL() + "/x", .headers = {{"X", "a\r\nY: b"}}}, {});
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(plain.Requests().empty());
}

}  // namespace
}  // namespace lunvar::http
