#include <gtest/gtest.h>

#include "client/blacklist.hpp"
#include "client/service.hpp"
#include "client/local_dial.hpp"
#include "client/meter.hpp"
#include "client/refusals.hpp"
#include "client/stats.hpp"

#include <boost/json.hpp>

namespace lunvar::client {
namespace {

Snapshot Filled(const Stats& stats) {
  Snapshot s;
  stats.Fill(s);
  return s;
}

TEST(Stats, LogKeepsTheNewest500AndIdsNeverRestart) {
  Stats stats;
  for (int i = 1; i <= 501; ++i) stats.AddLog("info", "system", "m" + std::to_string(i));
  Snapshot s = Filled(stats);
  ASSERT_EQ(s.Logs.size(), 500u);
  EXPECT_EQ(s.Logs.front().ID, 2u);
  EXPECT_EQ(s.Logs.front().Message, "m2");
  EXPECT_EQ(s.Logs.back().ID, 501u);
  stats.ClearLogs();
  EXPECT_TRUE(Filled(stats).Logs.empty());
  EXPECT_EQ(stats.AddLog("warn", "vip1", "next").ID, 502u);
}

TEST(Stats, VisitsKeepTheNewest300AndDistinctAddressesForever) {
  Stats stats;
  stats.AddVisit("[2001:db8::1]:443", "127.0.0.1:80", "vip1", VisitResult::Accepted);
  stats.AddVisit("2001:db8::1", "127.0.0.1:80", "vip1", VisitResult::Blocked);
  stats.AddVisit("", "127.0.0.1:80", "vip1", VisitResult::Unreachable);
  for (int i = 0; i < 300; ++i) {
    stats.AddVisit("192.0.2.1:" + std::to_string(1000 + i), "t", "vip2", VisitResult::Accepted);
  }
  Snapshot s = Filled(stats);
  EXPECT_EQ(s.VisitCount, 303u);
  EXPECT_EQ(s.Visits.size(), 300u);
  EXPECT_EQ(s.Visits.front().IP, "192.0.2.1");
  EXPECT_EQ(s.UniqueIPs, 2);  // 2001:db8::1 and 192.0.2.1; the empty address is not counted
}

// Each visit carries its result beside the old blocked flag.
TEST(Stats, VisitsCarryTheirResult) {
  struct Case {
    VisitResult result;
    const char* text;
    bool blocked;
  };
  for (const Case& c : {Case{VisitResult::Accepted, "accepted", false},
                        Case{VisitResult::Blocked, "blocked", true},
                        Case{VisitResult::Unreachable, "unreachable", false}}) {
    Stats stats;
    stats.AddVisit("192.0.2.1:5", "127.0.0.1:80", "vip1", c.result);
    const auto json = boost::json::serialize(ToJSON(Filled(stats).Visits.at(0)));
    const std::string want = std::string("\"blocked\":") + (c.blocked ? "true" : "false") +
                             ",\"result\":\"" + c.text + "\"";
    EXPECT_NE(json.find(want), std::string::npos) << json;
  }
}

TEST(Stats, EmptyAddressIsListedEmpty) {
  Stats stats;
  stats.AddVisit("", "127.0.0.1:80", "vip1", VisitResult::Blocked);
  Snapshot s = Filled(stats);
  ASSERT_EQ(s.Visits.size(), 1u);
  EXPECT_EQ(s.Visits[0].IP, "");
  EXPECT_TRUE(s.Visits[0].Blocked);
  EXPECT_EQ(s.Visits[0].Result, "blocked");
  EXPECT_EQ(s.UniqueIPs, 0);
}

TEST(Stats, TicksTurnTotalsIntoRatesAndKeep120Points) {
  Stats stats;
  stats.SetTraffic(100, 7);
  stats.Tick();  // the first rate counts everything since start
  stats.SetTraffic(1600, 7);
  stats.Tick();
  Snapshot s = Filled(stats);
  EXPECT_EQ(s.UploadRate, 1500u);
  EXPECT_EQ(s.DownloadRate, 0u);
  EXPECT_EQ(s.History[0].Upload, 100u);
  EXPECT_EQ(s.History[0].Download, 7u);
  EXPECT_EQ(s.Upload, 1600u);
  stats.Tick();
  EXPECT_EQ(Filled(stats).UploadRate, 0u);
  for (int i = 0; i < 120; ++i) stats.Tick();
  s = Filled(stats);
  EXPECT_EQ(s.History.size(), 120u);
  EXPECT_EQ(s.History.back().Time.size(), 8u);  // HH:MM:SS
}

TEST(Redact, ReplacesEveryTokenAndCutsAt4096Bytes) {
  EXPECT_EQ(Redact("a tok b tok", "tok"), "a [TOKEN] b [TOKEN]");
  EXPECT_EQ(Redact("nothing tok", ""), "nothing tok");
  EXPECT_EQ(Redact("tokentoken", "token"), "[TOKEN][TOKEN]");
  EXPECT_EQ(Redact(std::string(5000, 'x'), "t").size(), 4096u);
  // The cut counts bytes and may split a character.
  std::string chinese;
  while (chinese.size() < 5000) chinese += "中";
  EXPECT_EQ(Redact(chinese, "").size(), 4096u);
}

struct TunnelCase {
  const char* name;
  std::string address;
  protocol::RemoteConfig rc;
  std::string publicAddress;
  std::string local;
  std::string protocol;
};

void PrintTo(const TunnelCase& c, std::ostream* os) { *os << c.name; }

class TunnelFromConfig : public testing::TestWithParam<TunnelCase> {};

TEST_P(TunnelFromConfig, BuildsPublicAndLocalAddresses) {
  const auto& c = GetParam();
  Tunnel t = tunnelFromConfig("vip1", c.address, 1, c.rc);
  EXPECT_EQ(t.Public, c.publicAddress);
  EXPECT_EQ(t.Local, c.local);
  EXPECT_EQ(t.Protocol, c.protocol);
  EXPECT_EQ(t.ID, "vip1-1");
  EXPECT_EQ(t.Group, "vip1");
  EXPECT_EQ(t.Name, c.rc.Remark);
  EXPECT_TRUE(t.Online);
}

const protocol::RemoteConfig Rc(std::string type, std::string domain, std::string localIp = "127.0.0.1",
                                int64_t localPort = 8080) {
  return {20001, localPort, localIp, "r", std::move(type), std::move(domain), "user:secret"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, TunnelFromConfig,
    testing::Values(
        TunnelCase{"tcpNoDomain", "tunnel.example:5432", Rc("tcp", ""), "tunnel.example:20001", "127.0.0.1:8080", "TCP"},
        TunnelCase{"tcpDomain", "tunnel.example:5432", Rc("TCP", "a.example"), "a.example:20001", "127.0.0.1:8080", "TCP"},
        TunnelCase{"httpDomain", "tunnel.example:5432", Rc("http", "a.example"), "http://a.example", "127.0.0.1:8080", "HTTP"},
        TunnelCase{"httpsDomain", "tunnel.example:5432", Rc("https", "a.example"), "https://a.example", "127.0.0.1:8080", "HTTPS"},
        TunnelCase{"httpNoDomain", "tunnel.example:5432", Rc("http", ""), "tunnel.example:20001", "127.0.0.1:8080", "HTTP"},
        TunnelCase{"ipv6Server", "[2001:db8::5]:5432", Rc("tcp", ""), "[2001:db8::5]:20001", "127.0.0.1:8080", "TCP"},
        TunnelCase{"ipv6Local", "tunnel.example:5432", Rc("tcp", "", "::1", 80), "tunnel.example:20001", "[::1]:80", "TCP"},
        TunnelCase{"udpLowerCase", "tunnel.example:5432", Rc("udp", ""), "tunnel.example:20001", "127.0.0.1:8080", "UDP"},
        TunnelCase{"unsplittableServer", "no-port", Rc("tcp", ""), ":20001", "127.0.0.1:8080", "TCP"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NormalizeIP, StripsPortsBracketsAndBlanks) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7:5000", "192.0.2.7"}, {"[2001:db8::1]:443", "2001:db8::1"},
      {" 2001:db8::1 ", "2001:db8::1"}, {"[2001:db8::1]", "2001:db8::1"},
      {"192.0.2.7", "192.0.2.7"},      {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(normalizeIP(in), out) << in;
}

TEST(Blacklist, MatchesAddressesAndNetworksAcrossForms) {
  struct Case {
    const char* entry;
    const char* visitor;
    bool blocked;
  } cases[] = {
      {"192.0.2.0/24", "192.0.2.9:4431", true},
      {"192.0.2.0/24", "192.0.3.1", false},
      {"2001:db8::1", "[2001:db8::1]:443", true},
      {"2001:db8::1", "2001:db8::1", true},
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
      {"192.0.2.0/24", "[::ffff:192.0.2.200]:80", true},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"2001:db8::/32", "192.0.2.1", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"192.0.2.7", "", false},
      {"192.0.2.7", "example.net", false},
      {"192.0.2.7", "192.0.2.70", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchesBlacklist(normalizeIP(c.visitor), {c.entry}), c.blocked)
        << c.entry << " vs " << c.visitor;
  }
}

}  // namespace
}  // namespace lunvar::client

namespace lunvar::client {
namespace {

// The first refusal of an address is told at once; the next ones within the
// window are told as one line with their count when the window ends; an
// address refused no more is forgotten.
TEST(RefusalLog, TellsTheFirstAndCountsTheRestPerWindow) {
  using namespace std::chrono_literals;
  RefusalLog log(60s);
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  EXPECT_EQ(log.Refused("192.0.2.1", t0), "已按访问规则拒绝访客 192.0.2.1");
  EXPECT_EQ(log.Refused("192.0.2.1", t0 + 1s), std::nullopt);
  EXPECT_EQ(log.Refused("192.0.2.1", t0 + 2s), std::nullopt);
  EXPECT_EQ(log.Refused("192.0.2.2", t0 + 3s), "已按访问规则拒绝访客 192.0.2.2");
  EXPECT_TRUE(log.Flush(t0 + 59s).empty());
  EXPECT_EQ(log.Flush(t0 + 60s),
            std::vector<std::string>{"访客 192.0.2.1 在最近 1 分钟内又被拒绝 2 次"});
  EXPECT_TRUE(log.Flush(t0 + 63s).empty());  // 192.0.2.2: nothing more to tell, forgotten
  EXPECT_EQ(log.Refused("192.0.2.2", t0 + 64s), "已按访问规则拒绝访客 192.0.2.2");
  EXPECT_EQ(log.Refused("192.0.2.1", t0 + 70s), std::nullopt);  // its new window began at 60 s
  EXPECT_EQ(log.Flush(t0 + 120s),
            std::vector<std::string>{"访客 192.0.2.1 在最近 1 分钟内又被拒绝 1 次"});
}

TEST(RefusalLog, AddressesBeyondTheLimitAreCountedTogether) {
  using namespace std::chrono_literals;
  RefusalLog log(60s);
  const auto t0 = RefusalLog::Clock::time_point{} + 1h;
  for (size_t i = 0; i < RefusalLog::MaxAddresses; ++i) {
    ASSERT_TRUE(log.Refused("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0));
  }
  EXPECT_EQ(log.Refused("192.0.2.1", t0), std::nullopt);
  EXPECT_EQ(log.Refused("192.0.2.2", t0), std::nullopt);
  EXPECT_EQ(log.Flush(t0 + 60s),
            std::vector<std::string>{"另有 2 次访问被规则拒绝（来自其他地址）"});
}

// A local service dial failure is named for what it is.
TEST(LocalDialLog, NamesTheRealCause) {
  const std::string target = "127.0.0.1:8080";
  struct Case {
    int code;
    std::string want;
  } cases[] = {
      {ECONNREFUSED, "本地服务不可达: 127.0.0.1:8080"},
      {EMFILE, "系统可用的文件描述符已用尽，无法连接本地服务 127.0.0.1:8080: dial 127.0.0.1:8080: " +
                   std::system_category().message(EMFILE)},
      {ENFILE, "系统可用的文件描述符已用尽，无法连接本地服务 127.0.0.1:8080: dial 127.0.0.1:8080: " +
                   std::system_category().message(ENFILE)},
  };
  for (const auto& c : cases) {
    const Error e("dial " + target + ": " + std::system_category().message(c.code));
    EXPECT_EQ(LocalDialLog(target, e), c.want) << c.code;
  }
}

// A tunnel's local error stays while its dials fail and goes with the next success.
TEST(TunnelMeter, KeepsTheLocalErrorWhileDialsFail) {
  TunnelMeter m;
  EXPECT_EQ(m.localError(), "");
  m.LocalDial(false, "dial 127.0.0.1:1: Connection refused");
  m.LocalDial(false, "dial 127.0.0.1:1: Connection timed out");
  EXPECT_EQ(m.localError(), "dial 127.0.0.1:1: Connection timed out");
  m.LocalDial(true);
  EXPECT_EQ(m.localError(), "");
  m.Traffic(5, 0);
  m.Traffic(0, 7);
  m.Active(+1);
  m.Active(-1);
  m.Active(-1);  // a stray end never shows below 0
  EXPECT_EQ(m.upload(), 5u);
  EXPECT_EQ(m.download(), 7u);
  EXPECT_EQ(m.active(), 0);
}

}  // namespace
}  // namespace lunvar::client
