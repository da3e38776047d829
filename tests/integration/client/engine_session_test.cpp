// The runner's control session against the substitute server: authentication,
// refusals and kicks, later results, the reconnect schedule, Stop, deadlines
// and announcements held before the result.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "support/certs.hpp"

namespace lunvar::test {
namespace {
using devserver::ReasonIn;
using devserver::frames::Announcement;
using protocol::Message;
using Pairs = std::vector<std::pair<std::string, std::string>>;
namespace dplan = devserver::plan;
namespace plans = devserver::plans;

// The planner ignores which session is starting, so every session of the server, reconnects
// included, plays the same plan. The lambda keeps its own copy because it outlives this call.
devserver::Options WithPlan(devserver::Plan plan) {
  devserver::Options o;
  o.planner = [plan](const devserver::SessionStart&) { return plan; };
  return o;
}

// Expresses a duration as a multiple of a unit, so checks can be written in periods whatever
// length the timings have. Both sides become floating point first; an integer division would cut
// 0.97 to 0 and defeat tolerances such as 0.95.
double Units(Duration d, Duration unit) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(unit);
}

using SessionTest = EngineTest;

TEST_F(SessionTest, AuthenticatesThenReportsTunnelsOnlineAndTexts) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port()), UdpTunnel(5353)}, {}, {"欢迎使用", "余额 3 天"});
  Online();

  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"online", ""}}));
  ASSERT_EQ(r.tunnels.size(), 1u);
  EXPECT_EQ(r.tunnels[0].tunnels, server_->Tunnels(kToken));
  // The texts follow the online state, so the snapshot above may have been taken before they were
  // logged. It is still good for the tunnels and states, which come earlier.
  ASSERT_TRUE(hooks_.WaitUntil([](auto& x) { return x.logs.size() == 3; }));
  const auto logs = hooks_.Snapshot().logs;
  EXPECT_EQ(logs[0].level + logs[0].message, "info欢迎使用");
  EXPECT_EQ(logs[1].level + logs[1].message, "info余额 3 天");
  EXPECT_EQ(logs[2].level + logs[2].message, "infoTLS 认证成功，隧道已就绪");
  // Tunnels, then the state, then the texts.
  EXPECT_LT(r.tunnels[0].seq, r.states[1].seq);
  EXPECT_LT(r.states[1].seq, logs[0].seq);

  const auto auth = server_->Records().front();
  EXPECT_TRUE(devserver::IsControl(auth, protocol::TypeAuth));
  // Compares the whole Meta: fields not named here hold their defaults, so an extra field sent by
  // the runner would fail the test.
  EXPECT_EQ(auth.message.Meta, (protocol::Meta{.ClientKey = kToken, .ClientID = "client-1"}));
  EXPECT_TRUE(auth.message.Data.empty());
  EXPECT_TRUE(server_->Session(1)->clientCert);
}

// One way for the server to end the runner for good. An empty act means the plan itself ends the
// session before it gets online; a set act means the session must first be accepted.
struct EndCase {
  const char* name;
  devserver::Plan plan;
  // Acts on the online session 1 (when set) to make the server end it.
  std::function<Status(devserver::TunnelServer&)> act;
  // Expected twice, word for word: as the detail of the "error" state and as the last log message.
  std::string error;
};

// GoogleTest finds this overload by argument lookup and names the case in its output instead of
// dumping the bytes of the struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class FatalEnd : public EngineTest, public testing::WithParamInterface<EndCase> {};

// Refusals, kicks and withdrawals end the runner with "error" and never reconnect.
TEST_P(FatalEnd, EndsTheRunnerWithoutReconnecting) {
  const EndCase& c = GetParam();
  StartServer({TcpTunnel(9)}, WithPlan(c.plan));
  // Reconnecting is allowed on purpose: the zero count of reconnect questions below then shows
  // that the runner never asked, not that it was told no.
  hooks_.ReconnectAlways(true);
  StartRunner();
  if (c.act) {
    // The act addresses session 1, and the expected states include "online", so it must not run
    // before the runner has reported that state.
    ASSERT_TRUE(hooks_.WaitState("online"));
    ASSERT_TRUE(c.act(*server_).ok());
  }
  ASSERT_TRUE(WaitFinished());
  const auto r = hooks_.Snapshot();
  Pairs want = {{"connecting", ""}};
  if (c.act) want.push_back({"online", ""});
  want.push_back({"error", c.error});
  EXPECT_EQ(r.StatePairs(), want);
  ASSERT_FALSE(r.logs.empty());
  EXPECT_EQ(r.logs.back().level, "error");
  EXPECT_EQ(r.logs.back().message, c.error);
  EXPECT_EQ(r.reconnectAsked, 0);
  EXPECT_EQ(server_->Sessions().size(), 1u);
  // Without an act the session was never accepted, so no tunnel list may have reached the hooks.
  if (!c.act) {
    EXPECT_TRUE(r.tunnels.empty());
  }
}

// Puts a different text in each of the three places a reason can travel, so the reported error
// reveals which one takes precedence.
Message RefusalWithAll() {
  Message m = devserver::frames::Refusal(ReasonIn::KickReason, "理由K");
  m.Data = protocol::Payload::Copy(std::string_view("理由P"));
  m.Meta.RemoteResult = {"理由R"};
  return m;
}
// Builds a refusal with no kick reason. An empty payload leaves Data untouched, which lets the
// remote result, or nothing at all, supply the text.
Message RefusalWith(std::string payload, std::vector<std::string> remoteResult) {
  Message m = devserver::frames::AuthResult(false, {}, std::move(remoteResult));
  if (!payload.empty()) m.Data = protocol::Payload::Copy(std::string_view(payload));
  return m;
}

// Together the refusals fix the order of reasons: kick reason, then payload, then remote result,
// whose entries are joined with "; ", so {"过期", "请续费"} reads "过期; 请续费". With none of them the
// prefix stands alone. A kick before the result wins over the Accept queued behind it and gets the
// kick prefix, not the refusal one.
INSTANTIATE_TEST_SUITE_P(
    Engine, FatalEnd,
    testing::Values(
        EndCase{"RefusedWithKickReason",
                plans::Refuse(ReasonIn::KickReason, "账号已停用"),
                {},
                "认证失败: 账号已停用"},
        EndCase{"KickReasonComesFirst", {dplan::Send{RefusalWithAll()}}, {}, "认证失败: 理由K"},
        EndCase{"RefusedWithPayload",
                {dplan::Send{RefusalWith("余额不足", {"忽略"})}},
                {},
                "认证失败: 余额不足"},
        EndCase{"RefusedWithRemoteResult",
                {dplan::Send{RefusalWith("", {"过期", "请续费"})}},
                {},
                "认证失败: 过期; 请续费"},
        EndCase{"RefusedWithoutReason", {dplan::Send{RefusalWith("", {})}}, {}, "认证失败: "},
        EndCase{
            "KickedBeforeTheResult",
            {dplan::Send{devserver::frames::Kick(ReasonIn::Payload, "重复登录")}, dplan::Accept{}},
            {},
            "服务端已踢下线: 重复登录"},
        EndCase{"KickedWhileOnline", plans::Accept(),
                [](devserver::TunnelServer& s) {
                  return s.Kick(1, ReasonIn::RemoteResult, "管理员踢出");
                },
                "服务端已踢下线: 管理员踢出"},
        EndCase{"AuthenticationWithdrawn", plans::Accept(),
                [](devserver::TunnelServer& s) {
                  // The same kind of reason as in a refusal, but arriving after acceptance, so the
                  // expected prefix changes from "认证失败" to "认证失效".
                  return s.Withdraw(1, ReasonIn::KickReason, "令牌已过期");
                },
                "认证失效: 令牌已过期"}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(SessionTest, LaterResultsReplaceTunnelsAndOtherFramesAreIgnored) {
  StartServer({TcpTunnel(9)});
  Online();
  const std::vector<protocol::RemoteConfig> next = {TcpTunnel(81, "新"), UdpTunnel(53)};
  // Sent before the new results on the same control connection, so once those results are reported
  // the runner has already passed all of these frames and no sleep is needed.
  for (int32_t type : {9, 10, 99, -1, protocol::TypeHeartbeat, protocol::TypeData,
                       protocol::TypeDataAlt, protocol::TypeClose, protocol::TypeUnreachable,
                       protocol::TypeBlocked, protocol::TypeAuth}) {
    ASSERT_TRUE(server_->SendControl(1, devserver::frames::OfType(type)).ok());
  }
  // An empty list is a real result: it must be reported and clear the tunnels, not be skipped as
  // if nothing had come.
  ASSERT_TRUE(server_->Reauthorize(1, {}).ok());
  ASSERT_TRUE(server_->Reauthorize(1, next).ok());
  // Three reports: one from the login, then one for each of the two later results.
  ASSERT_TRUE(hooks_.WaitUntil([](auto& r) { return r.tunnels.size() == 3; }));
  const auto r = hooks_.Snapshot();
  EXPECT_TRUE(r.tunnels[1].tunnels.empty());
  EXPECT_EQ(r.tunnels[2].tunnels, next);
  // Later results change the tunnels only; "online" is not announced again.
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"online", ""}}));
  for (const auto& l : r.logs) EXPECT_EQ(l.level, "info") << l.message;
  EXPECT_TRUE(server_->Session(1)->open);
}

// The parameter says whether the server keeps sending other frames on control while it withholds
// the result.
class NoResult : public EngineTest, public testing::WithParamInterface<bool> {};

// The result deadline runs from the authentication frame, whatever else the server sends.
TEST_P(NoResult, EndsTheSessionAtTheResultDeadline) {
  devserver::Options o = WithPlan(plans::Silent());
  if (GetParam()) o.controlKeepalive = std::chrono::milliseconds(20);
  StartServer({TcpTunnel(9)}, std::move(o));
  // Agrees to the first question and refuses the second, which gives two sessions, two questions
  // and one wait between them.
  hooks_.SetReconnect([](int n) { return n == 1; });
  const Timings t = Fast({&Timings::authResult, &Timings::backoffUnit});
  StartRunner(t);
  ASSERT_TRUE(WaitFinished());
  const std::string timeout = TimedOut().text();
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""},
                                   {"reconnecting", "2 秒后重试"},
                                   {"reconnecting", ""},
                                   {"offline", timeout}}));
  EXPECT_EQ(r.CountLogs("warn", "连接已中断: " + timeout), 2u);
  EXPECT_EQ(r.reconnectAsked, 2);
  ASSERT_EQ(server_->Sessions().size(), 2u);
  // The first session lasted at least the deadline after its authentication frame.
  const auto auth = Received(ControlFrame(protocol::TypeAuth));
  ASSERT_EQ(auth.size(), 2u);
  // The start is taken from the server's record of the frame and the end from the client's state
  // change, so the measured span can fall a little short of the deadline; 0.8 leaves room for
  // that.
  EXPECT_GE(Units(r.states[1].at - auth[0].at, t.authResult), 0.8);
}

INSTANTIATE_TEST_SUITE_P(Engine, NoResult, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "WhileTheServerSendsOtherFrames" : "Silent";
                         });

// Odd sessions go online and are dropped, even ones are dropped at the
// authentication: the waits still grow 2, 4, 8, 16, 32 and stay at 32.
TEST_F(SessionTest, ReconnectWaitsGrowAcrossOnlineSessionsThenOffline) {
  devserver::Options o;
  o.planner = [](const devserver::SessionStart& s) {
    return s.session % 2 == 1 ? plans::AcceptThenDrop() : plans::DropAtAuth();
  };
  StartServer({TcpTunnel(9)}, std::move(o));
  // Seven agreements and then a refusal: eight sessions, eight questions and seven waits.
  hooks_.SetReconnect([](int n) { return n <= 7; });
  const Timings t = Fast({&Timings::backoffUnit});
  StartRunner(t);
  ASSERT_TRUE(WaitFinished());

  Pairs want = {{"connecting", ""}};
  const int waits[] = {2, 4, 8, 16, 32, 32, 32};
  // Step i covers session i + 1, so an even i is an odd session that gets online. For i = 0 that
  // is "online", a wait of 2 and a new attempt; for i = 1 there is no "online" and the wait is 4.
  // Session 8 is even, so "offline" follows its attempt directly.
  for (int i = 0; i < 7; ++i) {
    if (i % 2 == 0) want.push_back({"online", ""});
    want.push_back({"reconnecting", std::to_string(waits[i]) + " 秒后重试"});
    want.push_back({"reconnecting", ""});
  }
  want.push_back({"offline", "EOF"});
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), want);
  EXPECT_EQ(r.CountLogs("warn", "连接已中断: EOF"), 8u);
  EXPECT_EQ(r.reconnectAsked, 8);
  EXPECT_EQ(server_->Sessions().size(), 8u);

  // Each wait lasts at least its announced length before the next attempt.
  int i = 0;
  // Each retry reports "reconnecting" twice: with a text when the wait begins and with an empty
  // detail when the attempt starts. Only the first kind is picked, and the state after it marks
  // the end of the wait.
  for (size_t k = 0; k + 1 < r.states.size(); ++k) {
    if (!r.states[k].detail.empty() && r.states[k].status == "reconnecting") {
      EXPECT_GE(Units(r.states[k + 1].at - r.states[k].at, t.backoffUnit), 0.95 * waits[i])
          << r.states[k].detail;
      ++i;
    }
  }
  // Shows that the loop really measured all seven waits, since a loop that matched nothing would
  // pass silently.
  EXPECT_EQ(i, 7);
}

TEST_F(SessionTest, OfflineAtTheFirstBreakWhenReconnectIsRefused) {
  StartServer({TcpTunnel(9)}, WithPlan(plans::AcceptThenDrop()));
  hooks_.ReconnectAlways(false);
  StartRunner();
  ASSERT_TRUE(WaitFinished());
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"online", ""}, {"offline", "EOF"}}));
  // The break is logged as a warning even when no retry follows.
  EXPECT_EQ(r.logs.back().level + r.logs.back().message, "warn连接已中断: EOF");
  EXPECT_EQ(r.reconnectAsked, 1);
  EXPECT_EQ(server_->Sessions().size(), 1u);
}

// A server with another key fails the pin check: an ordinary session failure.
TEST_F(SessionTest, ServerWithAnotherKeyIsAnOrdinaryFailure) {
  const auto key = TestKey::Generate();
  devserver::Options o;
  o.certPEM = MakeCert(key, key, {.subject = "someone-else"});
  o.keyPEM = key.PrivatePEM();
  StartServer({TcpTunnel(9)}, std::move(o));
  hooks_.SetReconnect([](int n) { return n == 1; });
  StartRunner(Fast({&Timings::backoffUnit}));
  ASSERT_TRUE(WaitFinished());
  const std::string pin(security::PinMismatch);
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""},
                                   {"reconnecting", "2 秒后重试"},
                                   {"reconnecting", ""},
                                   {"offline", pin}}));
  EXPECT_EQ(r.CountLogs("warn", "连接已中断: " + pin), 2u);
  // The pin check fails before the server counts a session, so both attempts leave its list empty.
  EXPECT_TRUE(server_->Sessions().empty());
}

TEST_F(SessionTest, StopDuringTheWaitReturnsAtOnce) {
  StartServer({TcpTunnel(9)}, WithPlan(plans::DropAtAuth()));
  hooks_.ReconnectAlways(true);
  Timings t;
  // The first wait is 2 units, here 60 seconds, while the test allows 10 seconds to finish, so
  // only Stop can end it in time.
  t.backoffUnit = std::chrono::seconds(30);  // the wait would outlast the test
  // Set before the runner starts so that the first wait cannot be missed. The non-empty detail
  // selects the start of the wait rather than the start of an attempt.
  hooks_.OnState([this](const std::string& status, const std::string& detail) {
    if (status == "reconnecting" && !detail.empty()) runner_->Stop();
  });
  StartRunner(t);
  ASSERT_TRUE(WaitFinished(std::chrono::seconds(10)));
  const auto r = hooks_.Snapshot();
  // Stopping adds no further state, neither "offline" nor "error". The text still says 2 because
  // it counts units, not the 30-second unit set above.
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"reconnecting", "2 秒后重试"}}));
  EXPECT_EQ(server_->Sessions().size(), 1u);
}

TEST_F(SessionTest, StopDuringTheDialAbandonsIt) {
  StartServer({TcpTunnel(9)});
  server_->SetStallHandshakes(true);
  Timings t;
  // Longer than the 10 seconds allowed below, so the dial's own deadline cannot be what ends the
  // runner.
  t.dial = std::chrono::seconds(60);
  StartRunner(t);
  // Stop must hit a dial in progress; without this wait it could come before the connection was
  // even opened.
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Open().pending == 1; }));
  runner_->Stop();
  ASSERT_TRUE(WaitFinished(std::chrono::seconds(10)));
  EXPECT_EQ(hooks_.Snapshot().StatePairs(), (Pairs{{"connecting", ""}}));
  // The half-open connection is closed by the client, and no session began.
  EXPECT_TRUE(server_->WaitUntil([&] { return server_->Open().total() == 0; }));
  EXPECT_TRUE(server_->Sessions().empty());
}

// Heartbeats go out every period but do not keep a silent control connection alive.
TEST_F(SessionTest, SilentControlConnectionTimesOutDespiteHeartbeats) {
  devserver::Options o;
  o.answerControlHeartbeats = false;
  StartServer({TcpTunnel(9)}, std::move(o));
  hooks_.ReconnectAlways(false);
  const Timings t = Fast({&Timings::idleRead, &Timings::heartbeat});
  StartRunner(t);
  ASSERT_TRUE(WaitFinished());
  const std::string timeout = TimedOut().text();
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"online", ""}, {"offline", timeout}}));
  EXPECT_EQ(r.logs.back().level + r.logs.back().message, "warn连接已中断: " + timeout);
  EXPECT_GE(Units(r.states[2].at - r.states[1].at, t.idleRead), 0.95);

  const auto beats = Received(ControlFrame(protocol::TypeHeartbeat));
  // 90 s of silence holds six 15 s periods; the sixth races with the deadline.
  EXPECT_GE(beats.size(), 4u);
  EXPECT_LE(beats.size(), 6u);
  for (const auto& b : beats) {
    EXPECT_EQ(b.message.Meta, protocol::Meta{});
    EXPECT_TRUE(b.message.Data.empty());
  }
  ASSERT_FALSE(beats.empty());
  // The first heartbeat comes a full period after going online, not at once.
  EXPECT_GE(Units(beats[0].at - r.states[1].at, t.heartbeat), 0.95);
  for (size_t i = 1; i < beats.size(); ++i) {
    // Looser than the first check because arrival times are compared: one late heartbeat shortens
    // the gap to the next.
    EXPECT_GE(Units(beats[i].at - beats[i - 1].at, t.heartbeat), 0.5);
  }
}

// The substitute server answers heartbeats on control by default, as a real
// one does: an idle session outlives the silence limit many times over.
TEST_F(SessionTest, IdleSessionThroughTheSubstituteServerStaysOnline) {
  StartServer({TcpTunnel(9)});
  // With retries refused, a timeout would show up as "offline" in the states instead of being
  // hidden by a new session.
  hooks_.ReconnectAlways(false);
  const Timings t = Fast({&Timings::idleRead, &Timings::heartbeat});
  StartRunner(t);
  ASSERT_TRUE(hooks_.WaitState("online"));
  // Three silence limits' worth of heartbeat periods.
  const size_t periods = 3 * static_cast<size_t>(t.idleRead / t.heartbeat);
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeHeartbeat), periods));
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"online", ""}}));
  EXPECT_EQ(server_->Sessions().size(), 1u);
  EXPECT_TRUE(server_->Session(1)->open);
}

// Queues count announcements, with channels "pre-0" upwards and a different remote port for each,
// and puts the acceptance last so that all of them reach the runner before the result.
devserver::Plan Announcements(int count, uint16_t localPort) {
  devserver::Plan p;
  for (int i = 0; i < count; ++i) {
    p.push_back(dplan::Send{Announcement(TcpTunnel(localPort), "pre-" + std::to_string(i),
                                         "10.0.0.1:" + std::to_string(1000 + i), "dev-1")});
  }
  p.push_back(dplan::Accept{});
  return p;
}

// 1024 held announcements are served in arrival order once accepted: the
// first 128 take the slots, the rest are refused.
TEST_F(SessionTest, AnnouncementsHeldBeforeTheResultAreServedInOrder) {
  // The accepted connections have to stay open: a slot freed early would admit a later
  // announcement and upset the split of 1024 into 128 served and 896 refused.
  LocalTcp hold(LocalTcp::Mode::Hold);
  StartServer({TcpTunnel(hold.port())}, WithPlan(Announcements(1024, hold.port())));
  StartRunner();
  ASSERT_TRUE(hooks_.WaitState("online"));
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeNewConn), 128));
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeClose), 896));
  ASSERT_TRUE(hooks_.WaitActive(128));

  // Served channels are compared as a set, since each has its own work connection and these may
  // arrive in any order. The refusals share the control connection, so their order is checked one
  // by one.
  std::set<std::string> served;
  for (const auto& r : Received(WorkFrame(protocol::TypeNewConn))) served.insert(r.channelId);
  std::set<std::string> first128;
  for (int i = 0; i < 128; ++i) first128.insert("pre-" + std::to_string(i));
  EXPECT_EQ(served, first128);
  const auto refused = Received(ControlFrame(protocol::TypeClose));
  // Must stop the test on a mismatch, because the loop below indexes all 896 entries.
  ASSERT_EQ(refused.size(), 896u);
  for (int i = 0; i < 896; ++i) {
    EXPECT_EQ(refused[i].message.Meta.ChannelID, "pre-" + std::to_string(128 + i));
  }
  // A refusal carries back the whole Meta of its announcement, not just the channel ID.
  EXPECT_EQ(refused[0].message.Meta, server_->Channel("pre-128")->announcement);
  EXPECT_EQ(hooks_.Snapshot().CountLogs("warn", "并发连接达到 128，拒绝新连接"), 896u);
}

TEST_F(SessionTest, TheAnnouncementBeyond1024BeforeTheResultEndsTheSession) {
  LocalTcp hold(LocalTcp::Mode::Hold);
  // One more than can be held. The session fails on the last announcement, so the acceptance
  // queued behind it has no effect.
  StartServer({TcpTunnel(hold.port())}, WithPlan(Announcements(1025, hold.port())));
  hooks_.ReconnectAlways(false);
  StartRunner();
  ASSERT_TRUE(WaitFinished());
  const std::string error = "too many pre-authentication messages";
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.StatePairs(), (Pairs{{"connecting", ""}, {"offline", error}}));
  EXPECT_EQ(r.CountLogs("warn", "连接已中断: " + error), 1u);
  // The 1024 announcements already held are dropped with the session: no tunnels reported, no work
  // connection opened and no connection made to the local target.
  EXPECT_TRUE(r.tunnels.empty());
  EXPECT_TRUE(Received(WorkFrame(protocol::TypeNewConn)).empty());
  EXPECT_EQ(hold.accepted(), 0);
}

}  // namespace
}  // namespace lunvar::test
