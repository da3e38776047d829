// The service without a reachable tunnel server: state rules, errors, the
// configuration file it keeps, and the blacklist.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "client/service.hpp"
#include "config/config.hpp"
#include "platform/files/files.hpp"
#include "support/temp_home.hpp"

namespace lunvar::client {

// The hooks that the current runner of a group was given.
struct ServiceProbe {
  static Hooks CurrentHooks(Service& s, const std::string& id) {
    std::lock_guard lock(s.mu_);
    return s.hooksFor(id, s.runners_.at(id).serial);
  }
};

namespace {

namespace fs = std::filesystem;

class ServiceTest : public test::TempHome {
 protected:
  fs::path path() { return root() / "cfg" / "config.json"; }
  config::Config Defaults(std::string token = "") {
    config::Config cfg = config::Default();
    cfg.Token = std::move(token);
    // A server nothing listens on: connects fail fast and the runner keeps retrying.
    for (auto& s : cfg.Servers) s.Address = "127.0.0.1:1";
    return cfg;
  }
  std::unique_ptr<Service> Make(config::Config cfg) {
    return Service::New(path(), std::move(cfg), {.timings = Timings{}.Scaled(0.01)});
  }
  config::Config OnDisk() {
    auto loaded = config::Load(path());
    EXPECT_TRUE(loaded.status.ok());
    return loaded.config;
  }
  static const Group* Find(const Snapshot& s, const std::string& id) {
    for (const auto& g : s.Groups) {
      if (g.Server.ID == id) return &g;
    }
    return nullptr;
  }
};

TEST_F(ServiceTest, TheProxySettingKeepsItsPasswordAndShowsOnlyItsHost) {
  auto service = Make(Defaults());
  config::Config next = service->Config();
  next.Proxy = "socks5://me:s3cret@127.0.0.1:1080";
  ASSERT_TRUE(service->Save(next).ok());
  EXPECT_EQ(service->Snapshot().Proxy, "socks5://127.0.0.1:1080");
  // The interface sends back the masked password it was shown: the stored one stays.
  next.Proxy = "socks5://me:******@127.0.0.1:1080";
  ASSERT_TRUE(service->Save(next).ok());
  EXPECT_EQ(service->Config().Proxy, "socks5://me:s3cret@127.0.0.1:1080");
  EXPECT_EQ(OnDisk().Proxy, "socks5://me:s3cret@127.0.0.1:1080");
  // A bad address is refused with the configuration's message; nothing changes.
  next.Proxy = "socks4://127.0.0.1:1080";
  Status s = service->Save(next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "代理地址格式错误: 仅支持 http://、socks5:// 与 socks5h://");
  EXPECT_EQ(service->Config().Proxy, "socks5://me:s3cret@127.0.0.1:1080");
  // Connecting through it logs the proxy's host, never its password.
  next = service->Config();
  next.Token = "tok";
  ASSERT_TRUE(service->Save(next).ok());
  ASSERT_TRUE(service->Connect("novip").ok());
  bool named = false;
  for (const auto& l : service->Snapshot().Logs) {
    EXPECT_EQ(l.Message.find("s3cret"), std::string::npos) << l.Message;
    named = named || l.Message == "经代理 socks5://127.0.0.1:1080 连接";
  }
  EXPECT_TRUE(named);
}

TEST_F(ServiceTest, NewServiceSnapshotHasFourOfflineGroupsAndEmptyArrays) {
  auto service = Make(Defaults());
  Snapshot s = service->Snapshot();
  ASSERT_EQ(s.Groups.size(), 4u);
  EXPECT_EQ(s.Groups[0].Server.ID, "novip");
  EXPECT_EQ(s.Groups[3].Server.ID, "vip3");
  for (const auto& g : s.Groups) EXPECT_EQ(g.Status, "offline");
  EXPECT_EQ(boost::json::serialize(ToJSON(s).at("logs")), "[]");
  const auto json = boost::json::serialize(ToJSON(s));
  EXPECT_NE(json.find(R"("groups":[{"id":"novip","name":"注册版","address":"127.0.0.1:1",)"
                      R"("status":"offline","error":"","since":0,"tunnels":[],"active":0})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("logs":[],"visits":[],"history":[],"upload":0,"download":0,)"
                      R"("uploadRate":0,"downloadRate":0,"visitCount":0,"uniqueIPs":0,"proxy":""})"),
            std::string::npos)
      << json;
}

TEST_F(ServiceTest, SnapshotsAreIndependentCopies) {
  auto service = Make(Defaults());
  service->Log("info", "system", "one");
  Snapshot a = service->Snapshot();
  a.Logs.clear();
  a.Groups[0].Tunnels.push_back({});
  Snapshot b = service->Snapshot();
  EXPECT_EQ(b.Logs.size(), 1u);
  EXPECT_TRUE(b.Groups[0].Tunnels.empty());
}

TEST_F(ServiceTest, LogRedactsTheLiveToken) {
  auto service = Make(Defaults("s3cret"));
  service->Log("warn", "vip1", "bad s3cret and s3cret");
  EXPECT_EQ(service->Snapshot().Logs.back().Message, "bad [TOKEN] and [TOKEN]");
}

TEST_F(ServiceTest, ConnectRefusalsChangeNothing) {
  auto none = Make(Defaults());
  EXPECT_EQ(none->Connect("vip1").error().text(), "请先在设置中填写并保存 Token");
  auto service = Make(Defaults("tok"));
  EXPECT_EQ(service->Connect("nope").error().text(), "服务器不存在");
  for (const auto& g : service->Snapshot().Groups) EXPECT_EQ(g.Status, "offline");
  EXPECT_FALSE(fs::exists(path()));
  service->Close();
  EXPECT_EQ(service->Connect("vip1").error().text(), "客户端正在退出");
}

TEST_F(ServiceTest, ConnectAddsToAutoConnectOnceAndDisconnectRemovesIt) {
  auto service = Make(Defaults("tok"));
  ASSERT_TRUE(service->Connect("vip1").ok());
  ASSERT_TRUE(service->Connect("vip1").ok());  // already running: nothing changes
  EXPECT_EQ(OnDisk().AutoConnect, std::vector<std::string>{"vip1"});
  EXPECT_NE(Find(service->Snapshot(), "vip1")->Status, "offline");

  ASSERT_TRUE(service->Disconnect("vip1").ok());
  const Snapshot after = service->Snapshot();
  const Group* g = Find(after, "vip1");
  EXPECT_EQ(g->Status, "offline");
  EXPECT_EQ(g->Error, "");
  EXPECT_EQ(g->Since, 0);
  EXPECT_TRUE(OnDisk().AutoConnect.empty());

  ASSERT_TRUE(service->Connect("vip1").ok());
  EXPECT_EQ(OnDisk().AutoConnect, std::vector<std::string>{"vip1"});
  fs::remove(path());
  EXPECT_TRUE(service->Disconnect("unknown").ok());
  EXPECT_TRUE(fs::exists(path()));  // rewritten all the same
}

TEST_F(ServiceTest, AutoConnectWriteFailureIsLoggedAndTheConnectStillSucceeds) {
  fs::create_directories(root());
  std::ofstream(root() / "blocker") << "a file where a folder should be";
  auto service = Service::New(root() / "blocker" / "config.json", Defaults("tok"),
                              {.timings = Timings{}.Scaled(0.01)});
  ASSERT_TRUE(service->Connect("vip2").ok());
  Snapshot s = service->Snapshot();
  ASSERT_FALSE(s.Logs.empty());
  EXPECT_EQ(s.Logs.front().Message, "无法保存自动连接偏好");
  EXPECT_EQ(s.Logs.front().Level, "warn");
  EXPECT_EQ(s.Logs.front().Group, "vip2");
  EXPECT_EQ(service->Config().AutoConnect, std::vector<std::string>{"vip2"});
}

TEST_F(ServiceTest, SaveWhileConnectedKeepsTokenAndServers) {
  auto service = Make(Defaults("tok"));
  ASSERT_TRUE(service->Connect("vip1").ok());
  config::Config next = service->Config();
  next.Token = "  tok \t";
  next.Theme = "dark";
  EXPECT_TRUE(service->Save(next).ok());
  EXPECT_EQ(service->Config().Token, "tok");
  EXPECT_EQ(service->Config().Theme, "dark");

  const std::string refused = "修改 Token 或服务器前，请先断开所有连接";
  config::Config otherToken = service->Config();
  otherToken.Token = "other";
  EXPECT_EQ(service->Save(otherToken).error().text(), refused);
  config::Config renamed = service->Config();
  renamed.Servers[1].Name = "renamed";
  EXPECT_EQ(service->Save(renamed).error().text(), refused);
  config::Config moved = service->Config();
  std::swap(moved.Servers[0], moved.Servers[1]);
  EXPECT_EQ(service->Save(moved).error().text(), refused);
  EXPECT_EQ(service->Config().Servers, Defaults().Servers);
}

TEST_F(ServiceTest, SaveKeepsClientIdAndAutoConnectAndRebuildsGroups) {
  auto service = Make(Defaults("tok"));
  const std::string clientID = service->Config().ClientID;
  config::Config next = service->Config();
  next.ClientID = "ffffffffffffffffffffffffffffffff";
  next.AutoConnect = {"novip"};
  next.Servers.pop_back();  // no vip3
  next.Servers.push_back({"home", "家", "127.0.0.1:2"});
  next.Servers[1].Name = "renamed";
  ASSERT_TRUE(service->Save(next).ok());
  EXPECT_EQ(OnDisk().ClientID, clientID);
  EXPECT_TRUE(OnDisk().AutoConnect.empty());
  Snapshot s = service->Snapshot();
  ASSERT_EQ(s.Groups.size(), 4u);
  EXPECT_EQ(Find(s, "vip3"), nullptr);
  EXPECT_EQ(Find(s, "home")->Status, "offline");
  EXPECT_EQ(Find(s, "vip1")->Server.Name, "renamed");
}

TEST_F(ServiceTest, InvalidSaveLeavesEverything) {
  auto service = Make(Defaults("tok"));
  config::Config bad = service->Config();
  bad.Theme = "Blue";
  EXPECT_EQ(service->Save(bad).error().text(), "未知主题");
  EXPECT_EQ(service->Config().Theme, "blue");
  EXPECT_FALSE(fs::exists(path()));
}

TEST_F(ServiceTest, BlacklistIsTrimmedDeduplicatedValidatedAndEnforced) {
  auto service = Make(Defaults());
  ASSERT_TRUE(service->SetBlacklist({" 192.0.2.0/24", "192.0.2.0/24 ", "2001:db8::1"}).ok());
  EXPECT_EQ(OnDisk().Blacklist, (std::vector<std::string>{"192.0.2.0/24", "2001:db8::1"}));
  EXPECT_TRUE(service->IsBlocked("192.0.2.9:4431"));
  EXPECT_TRUE(service->IsBlocked("[2001:db8::1]:443"));
  EXPECT_FALSE(service->IsBlocked("192.0.3.1"));
  EXPECT_FALSE(service->IsBlocked(""));

  const std::string before = test::ReadAll(path());
  Status s = service->SetBlacklist({"192.0.2.1", " word "});
  EXPECT_EQ(s.error().text(), "IP 或 CIDR 格式错误: word");
  EXPECT_EQ(test::ReadAll(path()), before);
  EXPECT_TRUE(service->IsBlocked("192.0.2.9"));
  ASSERT_TRUE(service->SetBlacklist({}).ok());
  EXPECT_FALSE(service->IsBlocked("192.0.2.9"));
}

// Blanks pasted from a web page or typed with a Chinese input method are
// trimmed wherever blanks are: the token, rules and visitor addresses.
TEST_F(ServiceTest, UnicodeBlanksAreTrimmedLikeAsciiOnes) {
  auto service = Make(Defaults("tok"));
  config::Config next = service->Config();
  next.Token = "\xC2\xA0tok-2\xE3\x80\x80";
  ASSERT_TRUE(service->Save(next).ok());
  EXPECT_EQ(OnDisk().Token, "tok-2");
  ASSERT_TRUE(service->SetBlacklist({"\xE3\x80\x80" "192.0.2.0/24\xC2\xA0", "192.0.2.0/24"}).ok());
  EXPECT_EQ(OnDisk().Blacklist, std::vector<std::string>{"192.0.2.0/24"});
  EXPECT_TRUE(service->IsBlocked("\xC2\xA0" "192.0.2.9:4431\xE3\x80\x80"));
  config::Config blankHost = service->Config();
  blankHost.Servers[0].Address = "\xE3\x80\x80:5432";
  EXPECT_FALSE(service->Save(blankHost).ok());
}

// A configuration write that does not finish (here: it waits for the lock
// beside the file, which the test holds) holds up no reader of the service:
// snapshots, blacklist tests, log entries and hooks go on meanwhile.
TEST_F(ServiceTest, AStuckConfigurationWriteHoldsUpNoReader) {
  auto service = Make(Defaults("tok"));
  ASSERT_TRUE(service->SetBlacklist({"192.0.2.1"}).ok());  // creates the folder
  auto held = platform::files::FileLock::Beside(path());
  ASSERT_TRUE(held.ok()) << held.error().text();
  std::optional<platform::files::FileLock> lock(std::move(*held));
  auto writer = std::async(std::launch::async, [&] { return service->SetBlacklist({"192.0.2.2"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NE(writer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  auto readers = std::async(std::launch::async, [&] {
    service->Log("info", "system", "still here");
    const bool blocked = service->IsBlocked("192.0.2.1:5");
    service->Tick();
    return blocked && service->Snapshot().Logs.back().Message == "still here";
  });
  const bool done = readers.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(done) << "a reader waited for the configuration write";
  lock.reset();  // the write goes on
  EXPECT_TRUE(writer.get().ok());
  EXPECT_TRUE(readers.get());
  EXPECT_FALSE(service->IsBlocked("192.0.2.1:5"));
  EXPECT_TRUE(service->IsBlocked("192.0.2.2:5"));
}

// The late reports of removed runners never act on the group, however many
// runners came and went (a freed identity used to be taken by a later one).
TEST_F(ServiceTest, ARemovedRunnerNeverPassesForTheCurrentOne) {
  auto service = Make(Defaults("tok"));
  std::vector<Hooks> removed;
  for (int cycle = 0; cycle < 100; ++cycle) {
    ASSERT_TRUE(service->Connect("vip1").ok());
    for (auto& old : removed) {
      old.State("error", "stale");
      old.Visit("192.0.2.1:1", "127.0.0.1:1", VisitResult::Accepted);
      old.Tunnels({protocol::RemoteConfig{1, 2, "127.0.0.1", "stale", "tcp", "", ""}});
      old.Meter(protocol::RemoteConfig{})->Traffic(1, 1);
    }
    const Snapshot s = service->Snapshot();
    const Group* g = Find(s, "vip1");
    ASSERT_NE(g->Error, "stale") << "cycle " << cycle;
    ASSERT_TRUE(g->Tunnels.empty()) << "cycle " << cycle;
    ASSERT_EQ(s.VisitCount, 0u) << "cycle " << cycle;
    ASSERT_EQ(s.Upload, 0u) << "cycle " << cycle;
    removed.push_back(ServiceProbe::CurrentHooks(*service, "vip1"));
    ASSERT_TRUE(service->Disconnect("vip1").ok());
  }
}

TEST_F(ServiceTest, DiscoveryNeedsASavedToken) {
  auto service = Make(Defaults());
  EXPECT_EQ(service->Discover().error().text(), "请先保存 Token");
}

TEST_F(ServiceTest, DiagnosticsOfAnUnknownGroupGiveTheFourServerChecks) {
  auto service = Make(Defaults());
  auto checks = service->Diagnose("nope");
  ASSERT_EQ(checks.size(), 4u);
  EXPECT_EQ(checks[0].Name, "客户端配置");
  EXPECT_EQ(checks[0].Status, "fail");
  EXPECT_EQ(checks[0].Detail, "未选择服务器");
  EXPECT_EQ(checks[1].Name, "DNS 解析");
  EXPECT_EQ(checks[2].Name, "服务器 TCP");
  EXPECT_EQ(checks[3].Name, "TLS 与证书公钥");
  for (const auto& c : checks) EXPECT_GE(c.Duration, 0);
}

TEST_F(ServiceTest, DiagnosticsWithoutTokenStillProbeTheServer) {
  auto service = Make(Defaults());
  auto checks = service->Diagnose("vip1");
  ASSERT_GE(checks.size(), 5u);
  EXPECT_EQ(checks[0].Detail, "尚未填写 Token");
  EXPECT_EQ(checks[1].Status, "pass");
  EXPECT_EQ(checks[1].Detail, "127.0.0.1");
  EXPECT_EQ(checks[2].Status, "fail");
  EXPECT_EQ(checks[4].Name, "当前登录会话");
  EXPECT_EQ(checks[4].Status, "skip");
  EXPECT_EQ(checks[4].Detail, "尚未登录；诊断不会额外发起认证");
}

}  // namespace
}  // namespace lunvar::client
