// The service against the substitute tunnel server: a real visitor relayed to
// a local echo service, counted, and refused once blacklisted.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <algorithm>
#include <map>
#include <thread>

#include "client/service.hpp"
#include "proxy_server.hpp"
#include "support/dead_port.hpp"
#include "support/temp_home.hpp"
#include "tunnel_server.hpp"

namespace lunvar::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A TCP echo service on loopback, one thread per connection.
class Echo {
 public:
  Echo() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        std::thread([s = std::move(s)]() mutable {
          char buf[65536];
          boost::system::error_code e;
          for (;;) {
            size_t n = s.read_some(asio::buffer(buf), e);
            if (e) return;
            asio::write(s, asio::buffer(buf, n), e);
            if (e) return;
          }
        }).detach();
      }
    });
  }
  ~Echo() {
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);  // unblocks accept
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class ServiceE2E : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    devserver::Options o;
    o.accounts = {{"tok-e2e",
                   {{0, echo.port(), "127.0.0.1", "echo", "tcp", "", ""},
                    {0, other.port(), "127.0.0.1", "other", "tcp", "", ""},
                    {0, DeadPort(), "127.0.0.1", "dead", "tcp", "", ""}},
                   {"欢迎"}}};
    auto started = devserver::TunnelServer::Start(o);
    ASSERT_TRUE(started.ok()) << started.error().text();
    server = std::move(*started);
    config::Config cfg = config::Default();
    cfg.Token = "tok-e2e";
    cfg.Servers = {{"dev", "开发", server->address()}};
    Timings t = Timings{}.Scaled(0.05);
    t.refusalLog = std::chrono::milliseconds(200);
    service = Service::New(root() / "config.json", cfg, {.timings = t});
  }

  std::string Status() {
    return service->Snapshot().Groups.at(0).Status;
  }

  static uint16_t DeadPort() { return test::HeldDeadPort(); }

  // One visitor: connect to the tunnel's public port, send, read the echo.
  std::string Visit(const std::string& text, size_t tunnel = 0) {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server->TunnelPort("tok-e2e", tunnel)});
    asio::write(s, asio::buffer(text));
    std::string back(text.size(), '\0');
    boost::system::error_code ec;
    asio::read(s, asio::buffer(back), ec);
    return ec ? "error: " + ec.message() : back;
  }

  Echo echo;
  Echo other;
  std::unique_ptr<devserver::TunnelServer> server;
  std::unique_ptr<Service> service;
};

TEST_F(ServiceE2E, RelaysAVisitorCountsItAndRefusesItOnceBlacklisted) {
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; })) << Status();
  Snapshot s = service->Snapshot();
  ASSERT_EQ(s.Groups[0].Tunnels.size(), 3u);
  EXPECT_EQ(s.Groups[0].Tunnels[0].ID, "dev-0");
  EXPECT_TRUE(s.Groups[0].Tunnels[0].Online);
  EXPECT_GT(s.Groups[0].Since, 0);

  const std::string payload(200000, 'x');
  EXPECT_EQ(Visit(payload), payload);
  ASSERT_TRUE(Eventually([&] {
    auto snap = service->Snapshot();
    return snap.Upload >= payload.size() && snap.Download >= payload.size() &&
           snap.Groups[0].Active == 0;
  }));
  service->Tick();
  s = service->Snapshot();
  EXPECT_EQ(s.VisitCount, 1u);
  EXPECT_EQ(s.UniqueIPs, 1);
  ASSERT_EQ(s.Visits.size(), 1u);
  EXPECT_EQ(s.Visits[0].IP, "127.0.0.1");
  EXPECT_EQ(s.Visits[0].Target, "127.0.0.1:" + std::to_string(echo.port()));
  EXPECT_FALSE(s.Visits[0].Blocked);
  EXPECT_EQ(s.UploadRate, s.Upload);
  bool welcomed = false;
  for (const auto& l : s.Logs) welcomed |= l.Message == "欢迎";
  EXPECT_TRUE(welcomed);
  std::cout << boost::json::serialize(ToJSON(s)) << "\n";

  ASSERT_TRUE(service->SetBlacklist({"127.0.0.0/8"}).ok());
  EXPECT_NE(Visit("blocked?"), "blocked?");
  ASSERT_TRUE(Eventually([&] { return service->Snapshot().VisitCount == 2; }));
  s = service->Snapshot();
  EXPECT_TRUE(s.Visits.back().Blocked);
  EXPECT_TRUE(server->WaitFor([](const auto& records) {
    for (const auto& r : records) {
      if (devserver::IsControl(r, protocol::TypeBlocked)) return true;
    }
    return false;
  }));

  ASSERT_TRUE(service->Disconnect("dev").ok());
  EXPECT_EQ(Status(), "offline");
  EXPECT_FALSE(service->Snapshot().Groups[0].Tunnels[0].Online);
}

// Each tunnel counts its own traffic, visits and open relays; the group and
// the totals are their sums; rates are per tick.
TEST_F(ServiceE2E, TunnelsCountTheirOwnTrafficAndAddUpToTheTotals) {
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; })) << Status();
  service->Tick();
  const std::string big(300000, 'a'), small(1000, 'b');
  EXPECT_EQ(Visit(big, 0), big);
  EXPECT_EQ(Visit(small, 1), small);
  EXPECT_EQ(Visit(small, 1), small);
  auto settled = [&] {
    auto t = service->Snapshot().Groups[0].Tunnels;
    return t[0].Download == big.size() && t[0].Upload == big.size() &&
           t[1].Download == 2 * small.size() && t[1].Upload == 2 * small.size() &&
           service->Snapshot().Groups[0].Active == 0;
  };
  ASSERT_TRUE(Eventually(settled));
  service->Tick();
  Snapshot s = service->Snapshot();
  const auto& t = s.Groups[0].Tunnels;
  EXPECT_EQ(t[0].Visits, 1u);
  EXPECT_EQ(t[1].Visits, 2u);
  EXPECT_EQ(t[2].Visits, 0u);
  EXPECT_EQ(t[0].UploadRate, big.size());
  EXPECT_EQ(t[1].DownloadRate, 2 * small.size());
  EXPECT_EQ(t[2].Upload + t[2].UploadRate, 0u);
  EXPECT_EQ(s.Upload, t[0].Upload + t[1].Upload + t[2].Upload);
  EXPECT_EQ(s.Download, t[0].Download + t[1].Download + t[2].Download);
  EXPECT_EQ(s.UploadRate, t[0].UploadRate + t[1].UploadRate + t[2].UploadRate);
  service->Tick();  // no traffic since: the rates fall to 0, the totals stay
  s = service->Snapshot();
  EXPECT_EQ(s.Groups[0].Tunnels[0].UploadRate, 0u);
  EXPECT_EQ(s.Groups[0].Tunnels[0].Upload, big.size());

  // Open relays: the group's count is the sum of its tunnels'.
  asio::io_context io;
  tcp::socket held(io);
  held.connect({asio::ip::make_address("127.0.0.1"), server->TunnelPort("tok-e2e", 1)});
  asio::write(held, asio::buffer(std::string("x")));
  char back = 0;
  asio::read(held, asio::buffer(&back, 1));
  s = service->Snapshot();
  EXPECT_EQ(s.Groups[0].Tunnels[1].Active, 1);
  EXPECT_EQ(s.Groups[0].Active, 1);
  const auto json = boost::json::serialize(ToJSON(s.Groups[0].Tunnels[1]));
  for (const char* key : {"\"upload\":", "\"download\":", "\"uploadRate\":", "\"downloadRate\":",
                          "\"active\":1", "\"visits\":3", "\"localError\":\"\""}) {
    EXPECT_NE(json.find(key), std::string::npos) << key << " in " << json;
  }
}

// A visitor whose local service cannot be dialled is recorded as such, and
// its tunnel shows the dial's error while its dials fail.
TEST_F(ServiceE2E, AnUnreachableLocalServiceIsAVisitResultAndATunnelWarning) {
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; })) << Status();
  EXPECT_NE(Visit("hello", 2), "hello");
  ASSERT_TRUE(Eventually([&] { return service->Snapshot().VisitCount == 1; }));
  Snapshot s = service->Snapshot();
  ASSERT_EQ(s.Visits.size(), 1u);
  EXPECT_EQ(s.Visits[0].Result, "unreachable");
  EXPECT_FALSE(s.Visits[0].Blocked);
  const Tunnel& dead = s.Groups[0].Tunnels[2];
  EXPECT_NE(dead.LocalError.find(dead.Local), std::string::npos) << dead.LocalError;
  EXPECT_EQ(dead.Visits, 0u);
  EXPECT_TRUE(s.Groups[0].Tunnels[0].LocalError.empty());
  bool logged = false;
  for (const auto& l : s.Logs) logged |= l.Message == "本地服务不可达: " + dead.Local;
  EXPECT_TRUE(logged);
  const auto json = boost::json::serialize(ToJSON(s.Visits[0]));
  EXPECT_NE(json.find("\"blocked\":false,\"result\":\"unreachable\""), std::string::npos) << json;
}

// Rule changes are logged; refused visitors are logged once per address and
// window, with the count of the ones in between.
TEST_F(ServiceE2E, RefusalsAndRuleChangesAreLoggedWithCounts) {
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; })) << Status();
  ASSERT_TRUE(service->SetBlacklist({"127.0.0.0/8"}).ok());
  for (int i = 0; i < 3; ++i) EXPECT_NE(Visit("x"), "x");
  ASSERT_TRUE(Eventually([&] { return service->Snapshot().VisitCount == 3; }));
  auto count = [&](const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : service->Snapshot().Logs) n += l.Message.rfind(prefix, 0) == 0;
    return n;
  };
  EXPECT_EQ(count("访问规则已更新，新增: 127.0.0.0/8（共 1 条）"), 1u);
  EXPECT_EQ(count("已按访问规则拒绝访客 127.0.0.1"), 1u);
  for (const auto& v : service->Snapshot().Visits) EXPECT_EQ(v.Result, "blocked");
  // Once the window has passed, the tick tells the two refusals not yet told.
  ASSERT_TRUE(Eventually([&] {
    service->Tick();
    return count("访客 127.0.0.1 在最近 1 分钟内又被拒绝 2 次") == 1;
  }));
  ASSERT_TRUE(service->SetBlacklist({}).ok());
  EXPECT_EQ(count("访问规则已更新，移除: 127.0.0.0/8（共 0 条）"), 1u);
}

TEST_F(ServiceE2E, DiagnosticsPassAgainstTheRealServer) {
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; }));
  auto checks = service->Diagnose("dev");
  ASSERT_EQ(checks.size(), 8u);  // one local service check per tunnel
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(checks[i].Status, "pass") << checks[i].Name << ": " << checks[i].Detail;
  EXPECT_EQ(checks[3].Detail, "TLS 握手通过，服务端公钥匹配");
  EXPECT_EQ(checks[4].Detail, "当前会话在线，3 条隧道");
  std::map<std::string, std::string> local;
  for (size_t i = 5; i < 8; ++i) local[checks[i].Name] = checks[i].Status;
  EXPECT_EQ(local["本地服务 127.0.0.1:" + std::to_string(echo.port())], "pass");
  EXPECT_EQ(local["本地服务 127.0.0.1:" + std::to_string(other.port())], "pass");
  EXPECT_EQ(std::count_if(local.begin(), local.end(), [](auto& e) { return e.second == "fail"; }),
            1);  // the tunnel to a dead port
}

TEST_F(ServiceE2E, ThroughTheProxySettingWithAProxyStepInTheDiagnostics) {
  auto proxy = testproxy::ProxyServer::Start({.kind = testproxy::Kind::Socks5});
  ASSERT_TRUE(proxy.ok()) << proxy.error().text();
  const std::string via = "socks5://127.0.0.1:" + std::to_string((*proxy)->port());
  config::Config cfg = service->Config();
  cfg.Proxy = via;
  ASSERT_TRUE(service->Save(cfg).ok());
  EXPECT_EQ(service->Snapshot().Proxy, via);
  ASSERT_TRUE(service->Connect("dev").ok());
  ASSERT_TRUE(Eventually([&] { return Status() == "online"; })) << Status();
  EXPECT_EQ(Visit("through the proxy"), "through the proxy");

  auto checks = service->Diagnose("dev");
  ASSERT_EQ(checks.size(), 9u);  // five server steps, the session, three local services
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(checks[i].Status, "pass") << checks[i].Name << ": " << checks[i].Detail;
  EXPECT_EQ(checks[1].Name, "代理");
  EXPECT_EQ(checks[1].Detail, "代理 " + via + " 可达");
  EXPECT_EQ(checks[2].Name, "DNS 解析");
  EXPECT_EQ(checks[3].Detail, "连接成功：经代理 " + via);
  EXPECT_EQ(checks[4].Detail, "TLS 握手通过，服务端公钥匹配");
  // Control, work, the spare kept after the visit and the two diagnostic
  // connections went through it.
  EXPECT_TRUE(Eventually([&] { return (*proxy)->destinations().size() == 5u; }))
      << (*proxy)->destinations().size();

  // Without the proxy the step fails and names it; the rest fail through it.
  proxy->reset();
  checks = service->Diagnose("dev");
  ASSERT_GE(checks.size(), 5u);
  EXPECT_EQ(checks[1].Status, "fail");
  EXPECT_TRUE(checks[1].Detail.starts_with("代理 127.0.0.1:")) << checks[1].Detail;
  EXPECT_EQ(checks[3].Status, "fail");
}

}  // namespace
}  // namespace lunvar::client
