// Discovery against the substitute management service, and the diagnostics
// that use what it finds.
#include <gtest/gtest.h>

#include <thread>

#include "client/service.hpp"
#include "devserver/mgmt/mgmt_server.hpp"
#include "support/certs.hpp"
#include "support/temp_home.hpp"
#include "tunnel_server.hpp"

namespace lunvar::client {
namespace {

using devserver::MgmtServer;
using devserver::Reply;
using devserver::TunnelRecord;

// Runs the service's discovery and diagnostics against servers started inside the test. The
// fixture starts a substitute management server, points the client at it through environment
// variables and builds a service that knows two tunnel servers, vip1 and vip2. A discovery test
// sets the reply first, calls the blocking Discover() on its own thread, and then checks the
// returned status, the requests the server saw or a fresh snapshot. Tests that need something to
// happen during a request start a second thread for it. The last test does without the fixture and
// sets up its own tunnel server.
class Discovery : public test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A proxy configured on the machine would otherwise come between the client and the substitute
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy"}) SetEnv(v, std::nullopt);
    test::WriteAll(root() / "ca.pem", server.CACertPEM());
    SetEnv("LUNVAR_API_HOST", server.Host());
    SetEnv("SSL_CERT_FILE", (root() / "ca.pem").string());
    config::Config cfg = config::Default();
    // Space, slash and plus each need escaping in a query, so a token sent raw or escaped twice
    // would show.
    cfg.Token = "tok en/+";
    cfg.Servers = {{"vip1", "VIP 1", "tunnel.example:5432"}, {"vip2", "VIP 2", "[2001:db8::5]:5432"}};
    service = Service::New(root() / "config.json", cfg, {.timings = Timings{}.Scaled(0.05)});
  }
  // The result refers into `s`, so the snapshot must outlive it: a temporary one serves only
  // within a single statement. An unknown id throws, which fails the test.
  const Group& G(const Snapshot& s, const std::string& id) {
    for (const auto& g : s.Groups) {
      if (g.Server.ID == id) return g;
    }
    throw std::runtime_error("no group " + id);
  }

  // Declared before the service, so it is destroyed after it and outlives any request of the
  // service.
  MgmtServer server;
  std::unique_ptr<Service> service;
};

TEST_F(Discovery, SortsRecordsIntoGroupsWithTheirPublicAddresses) {
  server.SetDiscovery(devserver::DiscoveryReply({
      {"tcp", 20001, "", "ignored.example", "127.0.0.1:22", " VIP1 ", "ssh"},
      {"HTTPS", 443, "", "a.example", "127.0.0.1:443", "vip1", "web"},
      {"http", 80, "demo", "", "127.0.0.1:80", "vip1", "sub"},
      {"http", 8080, "", "", "127.0.0.1:8080", "vip1", "plain"},
      {"udp", 20002, "", "", "127.0.0.1:53", "vip2", "dns"},
      {"tcp", 1, "", "", "x:1", "nowhere", "unknown server"},
  }));
  ASSERT_TRUE(service->Discover().ok());
  auto requests = server.RequestsTo(devserver::DiscoveryPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Query("token").value_or(""), "tok en/+");
  // The raw query pins the form encoding: the space becomes "+", "/" becomes %2F and "+" becomes
  // %2B.
  EXPECT_EQ(requests[0].query, "token=tok+en%2F%2B");

  Snapshot s = service->Snapshot();
  const auto& vip1 = G(s, "vip1").Tunnels;
  ASSERT_EQ(vip1.size(), 4u);
  // " VIP1 " in the record still finds vip1: blanks around the name and its case do not count.
  EXPECT_EQ(vip1[0].ID, "vip1-api-0");
  EXPECT_EQ(vip1[0].Public, "tunnel.example:20001");
  EXPECT_EQ(vip1[0].Protocol, "TCP");
  EXPECT_FALSE(vip1[0].Online);
  EXPECT_EQ(vip1[1].Public, "https://a.example");
  EXPECT_EQ(vip1[2].Public, "demo（域名待连接确认）");
  EXPECT_EQ(vip1[3].Public, "tunnel.example:8080");
  EXPECT_EQ(vip1[3].ID, "vip1-api-3");
  const auto& vip2 = G(s, "vip2").Tunnels;
  ASSERT_EQ(vip2.size(), 1u);
  // The number in an ID is the record's position in the whole reply, from 0, not in its group:
  // this is the fifth record, so 4.
  EXPECT_EQ(vip2[0].ID, "vip2-api-4");
  EXPECT_EQ(vip2[0].Public, "[2001:db8::5]:20002");
  EXPECT_EQ(vip2[0].Local, "127.0.0.1:53");
  // All six records count, though the two groups hold only five: the one for "nowhere" belongs to
  // neither.
  EXPECT_EQ(s.Logs.back().Message, "隧道发现完成，共 6 条；公网域名以认证下发为准");
  EXPECT_EQ(s.Logs.back().Group, "system");
}

TEST_F(Discovery, FailuresChangeNoGroup) {
  // Gives vip1 one tunnel, which must still be there after each failed reply below.
  server.SetDiscovery(devserver::DiscoveryReply({{"tcp", 1, "", "", "h:1", "vip1", "keep"}}));
  ASSERT_TRUE(service->Discover().ok());
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  } cases[] = {
      {"redirectNotFollowed", {.status = 302, .body = "[]", .location = "/elsewhere"}, "隧道发现接口返回 HTTP 302"},
      {"serverError", {.status = 500, .body = "oops"}, "隧道发现接口返回 HTTP 500"},
      {"objectBody", {.body = R"({"data":[]})"}, "隧道列表格式异常，请检查 Token 是否有效"},
      {"oneByteTooMany", devserver::PaddedArrayReply((4u << 20) + 1), "隧道列表读取失败或超过大小限制"},
  };
  for (auto& c : cases) {
    server.SetDiscovery(c.reply);
    Status s = service->Discover();
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.error) << c.name;
    EXPECT_EQ(G(service->Snapshot(), "vip1").Tunnels.size(), 1u) << c.name;
  }
  server.SetDiscovery(devserver::PaddedArrayReply(4u << 20));  // exactly the limit
  EXPECT_TRUE(service->Discover().ok());
  // An empty list is a success, so unlike the failures it clears the earlier tunnel.
  EXPECT_TRUE(G(service->Snapshot(), "vip1").Tunnels.empty());
  // A null body passes as an empty list, whereas the object above is a format error.
  server.SetDiscovery(Reply{.body = "null"});
  EXPECT_TRUE(service->Discover().ok());
  EXPECT_EQ(service->Snapshot().Logs.back().Message, "隧道发现完成，共 0 条；公网域名以认证下发为准");
}

// A management host that makes no valid address fails before any request is
// sent, with its own text; an unreachable one with the network text.
TEST_F(Discovery, AHostThatMakesNoAddressCannotBuildTheQuery) {
  struct Case {
    const char* host;
    std::string error;
  } cases[] = {
      {"bad host", "无法创建隧道查询"},
      {"[::1", "无法创建隧道查询"},
      {"127.0.0.1:1", "隧道发现失败，请检查网络或管理后台可用性"},
  };
  for (const auto& c : cases) {
    // The service already exists here, so this works only because the host is read anew for each
    // discovery.
    SetEnv("LUNVAR_API_HOST", std::string(c.host));
    Status s = service->Discover();
    ASSERT_FALSE(s.ok()) << c.host;
    EXPECT_EQ(s.error().text(), c.error) << c.host;
  }
  EXPECT_TRUE(server.RequestsTo(devserver::DiscoveryPath).empty());
}

TEST_F(Discovery, ATokenSavedDuringTheRequestWins) {
  server.SetDiscovery(Reply{.body = R"([{"protocol":"tcp","remotePort":1,"homeServer":"vip1"}])",
                            .delay = std::chrono::milliseconds(300)});
  // Discover() blocks this thread, so the save comes from another, at about 100 ms, well before
  // the reply is due at 300 ms.
  std::thread save([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    config::Config next = service->Config();
    next.Token = "another";
    EXPECT_TRUE(service->Save(next).ok());
  });
  Status s = service->Discover();
  // Joined before any ASSERT, since returning with a joinable thread would end the whole process.
  save.join();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Token 已变更，请重新刷新");
  EXPECT_TRUE(G(service->Snapshot(), "vip1").Tunnels.empty());
}

TEST_F(Discovery, CloseAbandonsARequestAtOnce) {
  server.SetDiscovery(Reply{.body = "[]", .delay = std::chrono::seconds(30)});
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    service->Close();
  });
  const auto start = std::chrono::steady_clock::now();
  Status s = service->Discover();
  closer.join();
  EXPECT_EQ(s.error().text(), "隧道发现失败，请检查网络或管理后台可用性");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // not the 30 s answer
}

// Diagnostics of a group whose tunnels came from discovery: UDP notes in
// tunnel order, then the ten smallest distinct local addresses.
TEST_F(Discovery, DiagnosticsProbeAtMostTenDistinctLocalServices) {
  std::vector<TunnelRecord> records = {{"udp", 1, "", "", "127.0.0.1:5301", "vip1", "u1"},
                                       {"udp", 2, "", "", "127.0.0.1:5302", "vip1", "u2"}};
  for (int i = 0; i < 12; ++i) {
    // Ports run from 40000 to 40010, with i = 10 and i = 11 both giving 40010.
    const int port = 40000 + std::min(i, 10);  // eleven distinct addresses, one used twice
    records.push_back({"tcp", 100 + i, "", "", "127.0.0.1:" + std::to_string(port), "vip1", "t"});
  }
  server.SetDiscovery(devserver::DiscoveryReply(records));
  ASSERT_TRUE(service->Discover().ok());
  auto checks = service->Diagnose("vip1");
  // 17 entries: 0 to 3 the first steps, 4 the skipped one, 5 and 6 the UDP notes, 7 to 16 the
  // local services.
  ASSERT_EQ(checks.size(), 4u + 1 + 2 + 10);
  EXPECT_EQ(checks[4].Status, "skip");
  EXPECT_EQ(checks[5].Name, "本地 UDP 服务");
  EXPECT_EQ(checks[5].Detail, "127.0.0.1:5301：UDP 不通过 TCP 探测判断");
  EXPECT_EQ(checks[6].Detail, "127.0.0.1:5302：UDP 不通过 TCP 探测判断");
  // (Their outcome depends on what else listens on this machine; the order and count are the point.)
  for (int i = 0; i < 10; ++i) {
    // The last one is 40009 at index 16; 40010, the eleventh address, is left out.
    EXPECT_EQ(checks[7 + i].Name, "本地服务 127.0.0.1:" + std::to_string(40000 + i));
  }
}

TEST(Diagnostics, AServerWithAnotherKeyFailsTheTLSStepWithThePinMessage) {
  // A key made on the spot cannot match the certificate built into the client.
  auto key = test::TestKey::Generate();
  devserver::Options o;
  o.certPEM = test::MakeCert(key, key, {.subject = "impostor"});
  o.keyPEM = key.PrivatePEM();
  auto impostor = devserver::TunnelServer::Start(o);
  ASSERT_TRUE(impostor.ok());
  config::Config cfg = config::Default();
  cfg.Token = "tok";
  cfg.Servers = {{"bad", "Bad", (*impostor)->address()}};
  auto service = Service::New(std::filesystem::temp_directory_path() / "lunvar-diag-unused.json", cfg,
                              {.timings = Timings{}.Scaled(0.05)});
  auto checks = service->Diagnose("bad");
  ASSERT_GE(checks.size(), 4u);
  EXPECT_EQ(checks[2].Status, "pass");
  // Only the start is compared, because the port differs from run to run.
  EXPECT_EQ(checks[2].Detail.rfind("连接成功：127.0.0.1:", 0), 0u);
  EXPECT_EQ(checks[3].Status, "fail");
  EXPECT_EQ(checks[3].Detail, "服务端证书公钥与内置证书不匹配");
}

}  // namespace
}  // namespace lunvar::client
