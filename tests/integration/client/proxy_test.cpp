// Reaching the server through proxies (the SOCKS5 and HTTP CONNECT clients
// against small loopback proxies, and whole sessions through them), and
// coming back at once when the network changes.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "client/dial.hpp"
#include "engine_fixture.hpp"
#include "proxy_server.hpp"

namespace lunvar::test {
namespace {

namespace asio = boost::asio;
using testproxy::Behaviour;
using testproxy::Kind;
using testproxy::ProxyServer;

std::unique_ptr<ProxyServer> StartProxy(testproxy::Options o) {
  auto p = ProxyServer::Start(std::move(o));
  EXPECT_TRUE(p.ok()) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

std::shared_ptr<const client::Dialer> Through(const std::string& url) {
  auto parsed = ParseProxyURL(url);
  EXPECT_TRUE(parsed.ok()) << url;
  ProxyChoice choice;
  choice.proxy = *parsed;
  return client::NewDialer(choice);
}

// Dials host:port with `dialer` and, on success, checks the connection
// echoes through the local service behind it.
class DialerTest : public testing::Test {
 protected:
  DialerTest() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~DialerTest() override {
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  Status Dial(const client::Dialer& dialer, const std::string& host, uint16_t port,
              Duration limit = std::chrono::seconds(8)) {
    auto strand = asio::make_strand(io_.get_executor());
    CancelToken token;
    auto task = [&]() -> asio::awaitable<Status> {
      auto socket = co_await dialer.Dial(strand, host, std::to_string(port), limit, token);
      if (!socket) co_return socket.error();
      // Through the tunnel to the echo service and back.
      const std::string ping = "ping through the proxy";
      auto [wec, w] = co_await asio::async_write(*socket, asio::buffer(ping), client::use_tuple);
      std::string back(ping.size(), '\0');
      auto [rec, r] = co_await asio::async_read(*socket, asio::buffer(back), client::use_tuple);
      if (wec || rec || back != ping) co_return Error("no echo through the proxy");
      co_return Status{};
    };
    return asio::co_spawn(strand, task(), asio::use_future).get();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

TEST_F(DialerTest, ClientsAgainstEachAnswerOfTheProxies) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  const std::string target = Loopback(echo.port());
  struct Case {
    const char* name;
    Kind kind;
    Behaviour behaviour;
    std::string proxyUser, proxyPassword;  // what the proxy wants
    std::string clientCredentials;         // "user:password@" or ""
    std::string want;                      // after "代理 127.0.0.1:<port>"; empty: relays
  };
  const std::vector<Case> cases = {
      {"socks5 without authentication", Kind::Socks5, Behaviour::Relay, "", "", "", ""},
      {"socks5 with username and password", Kind::Socks5, Behaviour::Relay, "me", "pw", "me:pw@", ""},
      {"socks5 wrong password", Kind::Socks5, Behaviour::Relay, "me", "pw", "me:nope@",
       " 拒绝了用户名或密码"},
      {"socks5 wants credentials", Kind::Socks5, Behaviour::Relay, "me", "pw", "",
       " 要求用户名和密码"},
      {"socks5 refuses the destination", Kind::Socks5, Behaviour::RefuseDestination, "", "", "",
       " 拒绝连接 " + target + ": 应答码 2（代理规则不允许）"},
      {"socks5 closes mid-handshake", Kind::Socks5, Behaviour::CloseMidHandshake, "", "", "",
       " 在握手中关闭了连接"},
      {"http without authentication", Kind::HttpConnect, Behaviour::Relay, "", "", "", ""},
      {"http with basic credentials", Kind::HttpConnect, Behaviour::Relay, "me", "p:w", "me:p%3Aw@",
       ""},
      {"http wrong password", Kind::HttpConnect, Behaviour::Relay, "me", "pw", "me:nope@",
       " 拒绝了用户名或密码（HTTP 407 Proxy Authentication Required）"},
      {"http wants credentials", Kind::HttpConnect, Behaviour::Relay, "me", "pw", "",
       " 要求用户名和密码（HTTP 407 Proxy Authentication Required）"},
      {"http refuses the destination", Kind::HttpConnect, Behaviour::RefuseDestination, "", "", "",
       " 拒绝连接 " + target + ": HTTP 403 Forbidden"},
      {"http closes mid-handshake", Kind::HttpConnect, Behaviour::CloseMidHandshake, "", "", "",
       " 在握手中关闭了连接"},
  };
  for (const auto& c : cases) {
    auto proxy = StartProxy({.kind = c.kind,
                             .user = c.proxyUser,
                             .password = c.proxyPassword,
                             .behaviour = c.behaviour});
    ASSERT_TRUE(proxy) << c.name;
    const std::string scheme = c.kind == Kind::Socks5 ? "socks5://" : "http://";
    const std::string where = "代理 " + Loopback(proxy->port());
    auto dialer = Through(scheme + c.clientCredentials + Loopback(proxy->port()));
    Status s = Dial(*dialer, "127.0.0.1", echo.port());
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s.error().text();
      EXPECT_EQ(proxy->relayed(), 1) << c.name;
    } else {
      ASSERT_FALSE(s.ok()) << c.name;
      EXPECT_EQ(s.error().text(), where + c.want) << c.name;
    }
  }
}

TEST_F(DialerTest, AProxyThatNeverAnswersIsBoundedByTheDialLimit) {
  for (Kind kind : {Kind::Socks5, Kind::HttpConnect}) {
    auto proxy = StartProxy({.kind = kind, .behaviour = Behaviour::Silent});
    ASSERT_TRUE(proxy);
    auto dialer = Through(std::string(kind == Kind::Socks5 ? "socks5://" : "http://") +
                          Loopback(proxy->port()));
    Status s = Dial(*dialer, "127.0.0.1", 9, std::chrono::milliseconds(100));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Has(ErrorKind::Timeout)) << s.error().text();
    EXPECT_EQ(s.error().text(),
              "代理 " + Loopback(proxy->port()) + " 未在时限内完成握手: i/o timeout");
  }
}

TEST_F(DialerTest, AnUnreachableProxyIsNamed) {
  const uint16_t dead = DeadPort();
  Status s = Dial(*Through("socks5://u:secret@127.0.0.1:" + std::to_string(dead)), "127.0.0.1", 9);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().text().starts_with("代理 " + Loopback(dead) + " 不可达: dial "))
      << s.error().text();
  EXPECT_EQ(s.error().text().find("secret"), std::string::npos);
}

TEST_F(DialerTest, Socks5SendsTheHostNameForTheProxyToResolve) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  for (const char* scheme : {"socks5://", "socks5h://", "http://"}) {
    const Kind kind = std::string(scheme) == "http://" ? Kind::HttpConnect : Kind::Socks5;
    auto proxy = StartProxy({.kind = kind});
    ASSERT_TRUE(proxy);
    Status s = Dial(*Through(scheme + Loopback(proxy->port())), "localhost", echo.port());
    ASSERT_TRUE(s.ok()) << scheme << s.error().text();
    EXPECT_EQ(proxy->destinations(),
              std::vector<std::string>{"localhost:" + std::to_string(echo.port())})
        << scheme;
  }
}

// ---------------------------------------------------------------- sessions

class ProxySessionTest : public EngineTest {
 protected:
  void VisitorThrough(Kind kind) {
    LocalTcp echo(LocalTcp::Mode::Echo);
    StartServer({TcpTunnel(echo.port())});
    auto proxy = StartProxy({.kind = kind, .user = "me", .password = "pw"});
    ASSERT_TRUE(proxy);
    dialer_ = Through(proxy->url());
    Online();
    {
      TcpVisitor v(server_->TunnelPort(kToken, 0));
      ASSERT_TRUE(v.connected());
      ASSERT_TRUE(v.Echo(RandomBytes(256 << 10, 3)));
    }
    ASSERT_TRUE(hooks_.WaitActive(0, 2));
    // The control connection, the visitor's work connection and the spare
    // kept after it all went through the proxy, to the server's own address.
    EXPECT_TRUE(server_->WaitUntil([&] { return proxy->relayed() == 3; })) << proxy->relayed();
    EXPECT_EQ(proxy->destinations(), std::vector<std::string>(3, server_->address()));
    runner_->Stop();
    ASSERT_TRUE(WaitFinished());
    runner_->Wait();
    runner_.reset();
  }
};

TEST_F(ProxySessionTest, AWholeSessionAndAVisitorThroughSocks5) { VisitorThrough(Kind::Socks5); }

TEST_F(ProxySessionTest, AWholeSessionAndAVisitorThroughHttpConnect) {
  VisitorThrough(Kind::HttpConnect);
}

TEST_F(ProxySessionTest, AProxyFailureIsTheSessionsErrorAndIsRetried) {
  StartServer({});
  auto proxy = StartProxy({.kind = Kind::Socks5, .user = "me", .password = "pw"});
  ASSERT_TRUE(proxy);
  dialer_ = Through("socks5://me:wrong@" + Loopback(proxy->port()));
  hooks_.ReconnectAlways(true);
  Timings t;
  t.backoffUnit = std::chrono::milliseconds(1);
  StartRunner(t);
  const std::string text = "连接已中断: 代理 " + Loopback(proxy->port()) + " 拒绝了用户名或密码";
  ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return r.CountLogs("warn", text) >= 2; }));
  EXPECT_TRUE(hooks_.Snapshot().FindState("reconnecting", "2 秒后重试"));
}

// ---------------------------------------------------------------- network changes

// Fails every dial while the "network" is down, and notes when each was tried.
class SwitchedDialer : public client::Dialer {
 public:
  asio::awaitable<Result<asio::ip::tcp::socket>> Dial(client::Strand on, const std::string& host,
                                                      const std::string& port, Duration limit,
                                                      const CancelToken& token) const override {
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(std::chrono::steady_clock::now());
      if (down_) co_return Error("network is unreachable");
    }
    co_return co_await client::DirectDialer().Dial(on, host, port, limit, token);
  }
  std::string Via(const std::string&) const override { return {}; }

  void SetDown(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
  }
  std::vector<std::chrono::steady_clock::time_point> attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  bool down_ = true;
  mutable std::vector<std::chrono::steady_clock::time_point> attempts_;
};

class InstantReconnectTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    switched_ = std::make_shared<SwitchedDialer>();
    dialer_ = switched_;
    networkChanges_ = std::make_shared<client::NetworkChanges>();
    hooks_.ReconnectAlways(true);
  }
  // Real back-off waits (2 to 32 s), a scaled storm limit.
  static Timings RealWaits() {
    Timings t;
    t.earlyRetryGap = std::chrono::milliseconds(20);
    return t;
  }
  static size_t Waits(const RecordingHooks::Recorded& r, const std::string& detail) {
    size_t n = 0;
    for (const auto& s : r.states) n += s.detail == detail;
    return n;
  }
  std::shared_ptr<SwitchedDialer> switched_;
};

TEST_F(InstantReconnectTest, ANetworkChangeEndsTheThirtyTwoSecondWaitAndKeepsTheCounter) {
  StartServer({});
  StartRunner(RealWaits());
  // Each change cuts the current wait short: 2, 4, 8, 16, then 32 s.
  for (const char* detail : {"2 秒后重试", "4 秒后重试", "8 秒后重试", "16 秒后重试"}) {
    ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return r.FindState("reconnecting", detail); }))
        << detail;
    networkChanges_->Signal();
  }
  ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return r.FindState("reconnecting", "32 秒后重试"); }));
  EXPECT_EQ(switched_->attempts().size(), 5u);
  // The network is back: the change ends the 32-second wait long before its end.
  switched_->SetDown(false);
  networkChanges_->Signal();
  ASSERT_TRUE(hooks_.WaitState("online", std::chrono::seconds(10)));
  EXPECT_TRUE(hooks_.Snapshot().FindLog("info", "网络已变化，立即重连"));

  // The back-off counter was not reset: the next break waits 32 s again.
  ASSERT_TRUE(server_->DropSession(1).ok());
  ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return Waits(r, "32 秒后重试") == 2; }));
}

TEST_F(InstantReconnectTest, AnOnlineSessionSendsAHeartbeatAtOnce) {
  switched_->SetDown(false);
  StartServer({});
  Online(RealWaits());  // heartbeats every 15 s
  networkChanges_->Signal();
  EXPECT_TRUE(WaitReceived(ControlFrame(protocol::TypeHeartbeat), 1, std::chrono::seconds(10)));
}

TEST_F(InstantReconnectTest, AFlappingNetworkGetsAtMostOneEarlyAttemptPerGap) {
  StartServer({});
  Timings t = RealWaits();
  t.earlyRetryGap = std::chrono::milliseconds(100);
  StartRunner(t);
  ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return r.FindState("reconnecting", "2 秒后重试"); }));
  // A change every millisecond for half a second.
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
    networkChanges_->Signal();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  runner_->Stop();
  ASSERT_TRUE(WaitFinished());
  const auto attempts = switched_->attempts();
  // The first attempt, then early ones no closer than the gap: at most one
  // per 100 ms of the flapping (and one more at its end).
  ASSERT_GE(attempts.size(), 2u);
  EXPECT_LE(attempts.size(), 1u + 6u);
  for (size_t i = 2; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], t.earlyRetryGap / 2) << "attempt " << i;
  }
}

}  // namespace
}  // namespace lunvar::test
