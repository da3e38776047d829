// The substitute tunnel server checked with a bare protocol client, so that
// the engine tests can rely on what it sends, pairs, relays and records.
#include <gtest/gtest.h>

#include "command_line.hpp"
#include "loopback.hpp"
#include "raw_client.hpp"
#include "tunnel_server.hpp"

namespace lunvar::devserver {
namespace {
using protocol::Message;
using protocol::RemoteConfig;
using test::RawClient;

constexpr char kToken[] = "tok-1";

// The leading 0 is the remote port and leaves the choice to the server; tests read the port it
// bound through Tunnels or TunnelPort. The local port is only metadata here, since a bare client
// never dials it.
RemoteConfig Tcp(int64_t localPort) {
  return {0, localPort, "127.0.0.1", "web", "TCP", "", ""};
}
RemoteConfig Udp(int64_t localPort) {
  return {0, localPort, "127.0.0.1", "dns", "UDP", "", ""};
}

// The client identifier is fixed because the authentication test looks for the same text in the
// server's records.
Message Auth(std::string token) {
  Message m;
  m.Type = protocol::TypeAuth;
  m.Meta.ClientKey = std::move(token);
  m.Meta.ClientID = "client-7";
  return m;
}

// The first frame of a work connection. It returns the announcement's metadata whole, and the
// ChannelID in it is what lets the server pair this connection with the waiting visitor.
Message Registration(const Message& announcement) {
  Message m;
  m.Type = protocol::TypeNewConn;
  m.Meta = announcement.Meta;
  return m;
}

// Each test calls Start first, because Online and the test bodies use the server it creates.
// Online then gives session 1, the number the tests pass to the per-session calls.
class ServerTest : public testing::Test {
 protected:
  // With no accounts given, the server gets one account for kToken whose tunnel 0 is TCP and
  // tunnel 1 is UDP; tests rely on these indexes in TunnelPort. A test may call Start again to get
  // a fresh server with empty records.
  void Start(Options options = {}) {
    if (options.accounts.empty()) {
      options.accounts = {{kToken, {Tcp(9), Udp(10)}, {"欢迎"}}};
    }
    auto s = TunnelServer::Start(std::move(options));
    ASSERT_TRUE(s.ok()) << s.error().text();
    // On a repeated Start the new server is already running when this assignment destroys the
    // previous one.
    server = std::move(s.value());
  }

  // A control connection that has been accepted.
  std::unique_ptr<RawClient> Online() {
    auto c = std::make_unique<RawClient>(server->port());
    EXPECT_TRUE(c->ok());
    EXPECT_TRUE(c->Send(Auth(kToken)).ok());
    // Taking the authentication result off the connection here means that the next Receive in a
    // test yields the frame that the test itself caused, such as an announcement.
    auto result = c->Receive();
    EXPECT_TRUE(result.ok() && result->Meta.Connection);
    return c;
  }

  std::unique_ptr<TunnelServer> server;
};

TEST_F(ServerTest, AcceptsKnownTokenWithBoundTunnelsAndRecordsTheAuthentication) {
  Start();
  RawClient c(server->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Auth(kToken)).ok());
  auto result = c.Receive();
  ASSERT_TRUE(result.ok()) << result.error().text();
  EXPECT_EQ(result->Type, protocol::TypeAuthResult);
  EXPECT_TRUE(result->Meta.Connection);
  // Both tunnels were configured with remote port 0, so a value other than 0 shows that the server
  // bound them and reports the real ports. The client must be told the same list.
  const auto tunnels = server->Tunnels(kToken);
  ASSERT_EQ(tunnels.size(), 2u);
  EXPECT_NE(tunnels[0].RemotePort, 0);
  EXPECT_NE(tunnels[1].RemotePort, 0);
  EXPECT_EQ(result->Meta.RemoteConfigList, tunnels);
  EXPECT_EQ(result->Meta.RemoteResult, std::vector<std::string>{"欢迎"});

  // Waiting on the condition, instead of reading the session once, keeps the test independent of
  // whether the server marks it online before or after the client sees the result.
  ASSERT_TRUE(server->WaitSession([](auto& s) { return s.size() == 1 && s[0].online; }));
  EXPECT_TRUE(server->Session(1)->clientCert);
  auto records = server->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(IsControl(records[0], protocol::TypeAuth));
  EXPECT_EQ(records[0].session, 1);
  EXPECT_EQ(records[0].message.Meta.ClientKey, kToken);
  EXPECT_EQ(records[0].message.Meta.ClientID, "client-7");
}

// A missing certificate does not lead to a refusal: the client still gets its answer, and the
// server only notes the difference in clientCert. The test above covers the opposite value.
TEST_F(ServerTest, RecordsAClientWithoutCertificate) {
  Start();
  RawClient c(server->port(), /*withCertificate=*/false);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send(Auth(kToken)).ok());
  ASSERT_TRUE(c.Receive().ok());
  ASSERT_TRUE(server->WaitSession([](auto& s) { return s.size() == 1; }));
  EXPECT_FALSE(server->Session(1)->clientCert);
}

// Runs one server per case and checks the first frame a client sees after authenticating. The
// three Refuse cases differ only in the field that carries the reason, so each also checks that
// the other two fields stay empty.
TEST_F(ServerTest, PlansAnswerTheAuthentication) {
  struct Case {
    const char* name;
    Plan plan;
    const char* token;
    // Expected first frame, or none (the connection ends first) when type is 0.
    int32_t type;
    bool connection;
    std::string kickReason, payload;
    std::vector<std::string> remoteResult;
  };
  const std::vector<Case> cases = {
      {"unknown token", {}, "nobody", protocol::TypeAuthResult, false, "token 无效", "", {}},
      {"kickReason",
       plans::Refuse(ReasonIn::KickReason, "停用"),
       kToken,
       protocol::TypeAuthResult,
       false,
       "停用",
       "",
       {}},
      {"payload",
       plans::Refuse(ReasonIn::Payload, "欠费"),
       kToken,
       protocol::TypeAuthResult,
       false,
       "",
       "欠费",
       {}},
      {"remoteResult",
       plans::Refuse(ReasonIn::RemoteResult, "过期"),
       kToken,
       protocol::TypeAuthResult,
       false,
       "",
       "",
       {"过期"}},
      {"kick first",
       {plan::Send{frames::Kick(ReasonIn::KickReason, "踢")}, plan::Accept{}},
       kToken,
       protocol::TypeKick,
       false,
       "踢",
       "",
       {}},
      {"unknown type first", {plan::Send{frames::OfType(99)}}, kToken, 99, false, "", "", {}},
      {"drop", plans::DropAtAuth(), kToken, 0, false, "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    // The unknown token has to be refused by the server's default behaviour, so this case installs
    // no planner. Comparing with a std::string compares the text; two char pointers would compare
    // addresses.
    if (c.name != std::string("unknown token")) {
      // The planner captures its own copy of the plan, because the server keeps the planner after
      // this iteration, and the last server even outlives the locals of the test body.
      Plan plan = c.plan;
      o.planner = [plan](const SessionStart&) { return plan; };
    }
    Start(std::move(o));
    RawClient client(server->port());
    ASSERT_TRUE(client.Send(Auth(c.token)).ok());
    auto m = client.Receive();
    // A dropped connection has no message to compare. The text EOF tells an orderly end from a
    // read that merely timed out.
    if (c.type == 0) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().text(), "EOF");
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().text();
    // Only the first frame counts: in the "kick first" case the acceptance that follows the kick
    // is left unread.
    EXPECT_EQ(m->Type, c.type);
    EXPECT_EQ(m->Meta.Connection, c.connection);
    EXPECT_EQ(m->Meta.KickReason, c.kickReason);
    EXPECT_EQ(m->Data.text(), c.payload);
    EXPECT_EQ(m->Meta.RemoteResult, c.remoteResult);
  }
}

// Silence has to be told from a closed connection, so the error text matters: "read timed out"
// means that the connection was still open, where a drop would give EOF.
TEST_F(ServerTest, SilentPlanNeverAnswers) {
  Options o;
  o.planner = [](const SessionStart&) { return plans::Silent(); };
  Start(std::move(o));
  RawClient c(server->port());
  ASSERT_TRUE(c.Send(Auth(kToken)).ok());
  // The wait has to run out in full for the test to pass, so its length is also what the test
  // costs.
  auto m = c.Receive(std::chrono::milliseconds(200));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "read timed out");
}

// The plan has 1027 steps: 1024 announcements, a frame of type 99, the acceptance and the drop.
// All 1026 frames must arrive in that order before the end, so a drop that discarded frames still
// queued would fail here.
TEST_F(ServerTest, ScriptedFramesArriveInOrderThenTheDrop) {
  Options o;
  o.planner = [](const SessionStart&) {
    Plan p;
    for (int i = 0; i < 1024; ++i) {
      // The index goes into the channel identifier, so that a lost, repeated or swapped frame
      // shows up at the exact position where the reader expects "pre-" and its own counter.
      p.push_back(plan::Send{frames::Announcement(Tcp(9), "pre-" + std::to_string(i),
                                                  "10.0.0.1:" + std::to_string(i))});
    }
    p.push_back(plan::Send{frames::OfType(99)});
    p.push_back(plan::Accept{});
    p.push_back(plan::Drop{});
    return p;
  };
  Start(std::move(o));
  RawClient c(server->port());
  ASSERT_TRUE(c.Send(Auth(kToken)).ok());
  for (int i = 0; i < 1024; ++i) {
    auto m = c.Receive();
    ASSERT_TRUE(m.ok()) << i;
    ASSERT_EQ(m->Type, protocol::TypeNewConn);
    ASSERT_EQ(m->Meta.ChannelID, "pre-" + std::to_string(i));
  }
  // The frames after the announcements are taken strictly in plan order; each Receive consumes
  // one, so these lines cannot be rearranged.
  EXPECT_EQ(c.Receive()->Type, 99);
  EXPECT_EQ(c.Receive()->Type, protocol::TypeAuthResult);
  auto end = c.Receive();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().text(), "EOF");
}

TEST_F(ServerTest, SessionCallsReachTheControlConnection) {
  Start();
  auto c = Online();
  // All five calls are made before the client reads anything. The four frames must therefore wait
  // in call order, and DropSession must not overtake them.
  ASSERT_TRUE(server->Withdraw(1, ReasonIn::Payload, "撤销").ok());
  ASSERT_TRUE(server->Reauthorize(1, {Tcp(1)}).ok());
  ASSERT_TRUE(server->Kick(1, ReasonIn::RemoteResult, "踢出").ok());
  ASSERT_TRUE(server->SendControl(1, frames::OfType(42)).ok());
  ASSERT_TRUE(server->DropSession(1).ok());

  auto m = c->Receive();
  ASSERT_TRUE(m.ok());
  // A withdrawal uses the same frame type as the answer to an authentication, with Connection
  // false. The reauthorization read next differs by Connection being true and by its new tunnel
  // list.
  EXPECT_EQ(m->Type, protocol::TypeAuthResult);
  EXPECT_FALSE(m->Meta.Connection);
  EXPECT_EQ(m->Data.text(), "撤销");
  m = c->Receive();
  EXPECT_TRUE(m->Meta.Connection);
  EXPECT_EQ(m->Meta.RemoteConfigList, std::vector<RemoteConfig>{Tcp(1)});
  m = c->Receive();
  EXPECT_EQ(m->Type, protocol::TypeKick);
  EXPECT_EQ(m->Meta.RemoteResult, std::vector<std::string>{"踢出"});
  EXPECT_EQ(c->Receive()->Type, 42);
  EXPECT_FALSE(c->Receive().ok());
  // The client can notice the end before the server has updated the session, so the test waits for
  // open to turn false before it expects a further send to fail.
  ASSERT_TRUE(server->WaitSession([](auto& s) { return !s[0].open; }));
  EXPECT_FALSE(server->SendControl(1, frames::Heartbeat()).ok());
}

// Follows one TCP visitor through its whole life: announcement on the control connection, pairing
// by a separate work connection, payload both ways, a heartbeat, and the close that the client
// asks for.
TEST_F(ServerTest, TcpVisitorIsAnnouncedPairedAndRelayed) {
  Start();
  auto control = Online();
  // Index 0 is the TCP tunnel of the default account. Connecting is enough to cause an
  // announcement; the visitor need not send anything first.
  test::TcpVisitor visitor(server->TunnelPort(kToken, 0));
  ASSERT_TRUE(visitor.connected());
  auto ann = control->Receive();
  ASSERT_TRUE(ann.ok());
  ASSERT_EQ(ann->Type, protocol::TypeNewConn);
  EXPECT_FALSE(ann->Meta.ChannelID.empty());
  EXPECT_EQ(ann->Meta.RemoteIP, visitor.address());
  EXPECT_EQ(ann->Meta.ServerID, "dev-1");
  ASSERT_EQ(ann->Meta.RemoteConfigList.size(), 1u);
  EXPECT_EQ(ann->Meta.RemoteConfigList[0], server->Tunnels(kToken)[0]);
  const std::string id = ann->Meta.ChannelID;
  EXPECT_EQ(server->ChannelOf(visitor.address())->id, id);

  // Bytes the visitor sends before the pairing wait for it.
  ASSERT_TRUE(visitor.Write("early"));
  // A work connection goes to the same port as the control connection but sends no Auth: its first
  // frame is the registration, and that is how the server tells the two kinds apart in its
  // records.
  RawClient work(server->port());
  ASSERT_TRUE(work.Send(Registration(*ann)).ok());
  auto data = work.Receive();
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->Type, protocol::TypeData);
  EXPECT_EQ(data->Data.text(), "early");
  EXPECT_TRUE(server->Channel(id)->paired);

  Message reply = frames::Data("late");
  reply.Meta = ann->Meta;
  ASSERT_TRUE(work.Send(reply).ok());
  EXPECT_EQ(visitor.Read(4), "late");

  ASSERT_TRUE(server->Heartbeat(id).ok());
  EXPECT_EQ(work.Receive()->Type, protocol::TypeHeartbeat);
  ASSERT_TRUE(work.Send(frames::Heartbeat()).ok());
  // The server handles the answer on its own time, so the counter is polled. Reaching 1 also shows
  // that the client's heartbeat was taken as the reply to the one sent above.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Channel(id)->heartbeatsAnswered == 1; }));

  Message close;
  close.Type = protocol::TypeClose;
  close.Meta = ann->Meta;
  ASSERT_TRUE(work.Send(close).ok());
  EXPECT_TRUE(visitor.WaitClosed());
  ASSERT_TRUE(server->WaitUntil([&] { return server->Channel(id)->closed; }));
  const auto info = *server->Channel(id);
  // Only payload is counted: 5 bytes of "early" towards the client and 4 of "late" from it. The
  // registration, the heartbeats and the close add nothing.
  EXPECT_EQ(info.toClient, 5u);
  EXPECT_EQ(info.fromClient, 4u);

  auto records = server->Records();
  std::vector<int32_t> workTypes;
  for (const auto& r : records) {
    // The records hold what the server received, so the "early" frame it sent itself is absent and
    // the one TypeData below is "late". The filter leaves out the control connection's Auth.
    if (r.kind == ConnKind::Work) {
      EXPECT_EQ(r.channelId, id);
      EXPECT_EQ(r.session, 1);
      workTypes.push_back(r.message.Type);
    }
  }
  EXPECT_EQ(workTypes, (std::vector<int32_t>{protocol::TypeNewConn, protocol::TypeData,
                                             protocol::TypeHeartbeat, protocol::TypeClose}));
}

TEST_F(ServerTest, VisitorEndSendsTypeCloseOnTheWorkConnection) {
  Start();
  auto control = Online();
  auto visitor = std::make_unique<test::TcpVisitor>(server->TunnelPort(kToken, 0));
  auto ann = control->Receive();
  RawClient work(server->port());
  ASSERT_TRUE(work.Send(Registration(*ann)).ok());
  // Pairing must be complete before the visitor goes away; otherwise the test could exercise the
  // end of a channel that has no work connection yet.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Channel(ann->Meta.ChannelID)->paired; }));
  // Destroying the visitor closes its socket, and that end is what the server has to pass on as
  // TypeClose.
  visitor.reset();
  auto m = work.Receive();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, protocol::TypeClose);
  EXPECT_EQ(m->Meta.ChannelID, ann->Meta.ChannelID);
}

// A client that cannot or will not serve a visitor answers on the control connection, without
// opening a work connection. The refusal carries the announcement's metadata, so the server knows
// which visitor to close. Each type gets a fresh server.
TEST_F(ServerTest, RefusalsOnControlCloseTheVisitor) {
  for (int32_t type : {protocol::TypeClose, protocol::TypeUnreachable, protocol::TypeBlocked}) {
    SCOPED_TRACE(type);
    Start();
    auto control = Online();
    test::TcpVisitor visitor(server->TunnelPort(kToken, 0));
    auto ann = control->Receive();
    Message refusal;
    refusal.Type = type;
    refusal.Meta = ann->Meta;
    ASSERT_TRUE(control->Send(refusal).ok());
    EXPECT_TRUE(visitor.WaitClosed());
    EXPECT_TRUE(server->Channel(ann->Meta.ChannelID)->closed);
  }
}

TEST_F(ServerTest, UdpVisitorsGetAChannelEachAndAnswersGoBack) {
  Start();
  auto control = Online();
  const uint16_t port = server->TunnelPort(kToken, 1);
  // Both visitors use the same tunnel port, so the server can tell them apart only by their source
  // addresses.
  test::UdpVisitor a(port), b(port);
  ASSERT_TRUE(a.Send("a1"));
  auto annA = control->Receive();
  // The second datagram comes from an address that already has a channel and must not cause
  // another announcement. If it did, the next Receive would return it in place of the one for b,
  // and the address check below would fail.
  ASSERT_TRUE(a.Send("a2"));
  ASSERT_TRUE(b.Send("b1"));
  auto annB = control->Receive();
  ASSERT_TRUE(annA.ok() && annB.ok());
  EXPECT_EQ(annA->Meta.RemoteIP, a.address());
  EXPECT_EQ(annB->Meta.RemoteIP, b.address());
  EXPECT_NE(annA->Meta.ChannelID, annB->Meta.ChannelID);

  RawClient work(server->port());
  ASSERT_TRUE(work.Send(Registration(*annA)).ok());
  // Both datagrams were sent before the pairing. They come out in order and as two frames, not
  // joined into "a1a2", and each names its sender in RemoteIP.
  for (const char* expected : {"a1", "a2"}) {
    auto m = work.Receive();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Type, protocol::TypeData);
    EXPECT_EQ(m->Data.text(), expected);
    EXPECT_EQ(m->Meta.RemoteIP, a.address());
  }
  // This frame carries no metadata; the server finds the visitor through the channel that the work
  // connection was registered for. The close below relies on the same.
  ASSERT_TRUE(work.Send(frames::Data("reply")).ok());
  EXPECT_EQ(a.Receive(), "reply");

  Message close;
  close.Type = protocol::TypeClose;
  ASSERT_TRUE(work.Send(close).ok());
  // Without this wait, "a3" could arrive while the old channel is still open and be taken as part
  // of it, and no new announcement would come.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Channel(annA->Meta.ChannelID)->closed; }));
  // A new datagram from the same address starts a new channel.
  ASSERT_TRUE(a.Send("a3"));
  auto again = control->Receive();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Meta.RemoteIP, a.address());
  EXPECT_NE(again->Meta.ChannelID, annA->Meta.ChannelID);
}

// Channels can also be made by calls on the server alone, which lets a test choose addresses that
// no real socket has.
TEST_F(ServerTest, HandAnnouncedChannelsPairWithoutAVisitor) {
  Start();
  auto control = Online();
  const std::string id = server->NewChannelId();
  // Announce takes the metadata only, so the frame built here serves just to fill it in.
  ASSERT_TRUE(server->Announce(1, frames::Announcement(Tcp(9), id, "10.1.1.1:1").Meta).ok());
  auto ann = control->Receive();
  ASSERT_EQ(ann->Meta.ChannelID, id);
  RawClient work(server->port());
  ASSERT_TRUE(work.Send(Registration(*ann)).ok());
  ASSERT_TRUE(server->WaitUntil([&] { return server->Channel(id)->paired; }));
  EXPECT_EQ(server->Channel(id)->kind, ChannelInfo::Kind::Virtual);
  ASSERT_TRUE(server->SendWork(id, frames::Data("x", "10.2.2.2:2")).ok());
  auto m = work.Receive();
  EXPECT_EQ(m->Data.text(), "x");
  EXPECT_EQ(m->Meta.RemoteIP, "10.2.2.2:2");
  ASSERT_TRUE(server->KickWork(id, ReasonIn::KickReason, "走").ok());
  EXPECT_EQ(work.Receive()->Meta.KickReason, "走");

  // A second registration for a channel already paired is recorded but not paired.
  RawClient extra(server->port());
  ASSERT_TRUE(extra.Send(Registration(*ann)).ok());
  ASSERT_TRUE(server->WaitFor([&](auto& r) {
    int n = 0;
    // Each comparison adds 0 or 1. Waiting for 2 means that both registrations have been handled,
    // so the check below cannot pass merely because the second is still on its way.
    for (auto& x : r) n += IsWork(x, protocol::TypeNewConn) && x.channelId == id;
    return n == 2;
  }));
  // Record 0 is the Auth sent by Online and record 1 the registration of work, so the channel must
  // still belong to the first work connection.
  EXPECT_EQ(server->Channel(id)->workConnection, server->Records()[1].connection);
}

TEST_F(ServerTest, StalledHandshakesAndOpenCounts) {
  Start();
  auto control = Online();
  ASSERT_TRUE(server->WaitSession([](auto& s) { return s.size() == 1; }));
  EXPECT_EQ(server->Open().control, 1);
  // From here on new connections stay in the pending count; the control connection finished its
  // handshake earlier and is unaffected.
  server->SetStallHandshakes(true);
  {
    test::TcpVisitor raw(server->port());  // a TCP connection that never starts TLS
    ASSERT_TRUE(server->WaitUntil([&] { return server->Open().pending == 1; }));
  }
  // Leaving the block closed the raw connection, which must also leave the pending count although
  // its handshake never finished.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Open().pending == 0; }));
  control->Close();
  ASSERT_TRUE(server->WaitUntil([&] { return server->Open().total() == 0; }));
  // Unlike Open, this count does not fall when connections end: the control connection and the raw
  // one make 2.
  EXPECT_EQ(server->Accepted(), 2u);
}

// The form is protocol:remotePort=localAddress:localPort. The protocol is accepted in either case
// and stored in capitals, and the brackets around an IPv6 address are dropped. A remote port of 0
// is valid, but a local port of 0 is not, and 70000 exceeds the 16-bit range.
TEST(CommandLine, TunnelSpecs) {
  struct Case {
    const char* text;
    bool ok;
    RemoteConfig want;
  };
  const Case cases[] = {
      {"tcp:20001=127.0.0.1:8080", true, {20001, 8080, "127.0.0.1", "", "TCP", "", ""}},
      {"UDP:0=[::1]:5353", true, {0, 5353, "::1", "", "UDP", "", ""}},
      {"tcp:1=localhost:80", true, {1, 80, "localhost", "", "TCP", "", ""}},
      {"http:1=127.0.0.1:80", false, {}},
      {"tcp:70000=127.0.0.1:80", false, {}},
      {"tcp:1=127.0.0.1:0", false, {}},
      {"tcp:1=127.0.0.1", false, {}},
      {"tcp=1:127.0.0.1:80", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto rc = ParseTunnel(c.text);
    // A mismatch ends the test here, so the result below is only dereferenced when parsing
    // succeeded.
    ASSERT_EQ(rc.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*rc, c.want);
    }
  }
}

TEST(CommandLine, AccountsFromFlagsAndConfig) {
  // Options for an account apply to the --token before them: A receives the TCP tunnel and the
  // text "hi", B the UDP tunnel.
  auto cl =
      ParseCommandLine({"--listen", "127.0.0.1:5432", "--token", "A", "--tunnel",
                        "tcp:20001=127.0.0.1:8080", "--result", "hi", "--token", "B", "--tunnel",
                        "udp:20002=127.0.0.1:5353", "--threads", "1", "--work-heartbeat", "1.5"});
  ASSERT_TRUE(cl.ok()) << cl.error().text();
  EXPECT_EQ(cl->options.listen, "127.0.0.1:5432");
  ASSERT_EQ(cl->options.accounts.size(), 2u);
  EXPECT_EQ(cl->options.accounts[0].token, "A");
  EXPECT_EQ(cl->options.accounts[0].remoteResult, std::vector<std::string>{"hi"});
  EXPECT_EQ(cl->options.accounts[1].tunnels[0].ProxyType, "UDP");
  EXPECT_EQ(cl->options.threads, 1);
  // The option is given in seconds and may have a fraction, so 1.5 becomes 1500 ms.
  EXPECT_EQ(cl->options.workHeartbeat, std::chrono::milliseconds(1500));
  EXPECT_TRUE(cl->options.answerControlHeartbeats);  // a real server keeps control alive
  auto silent = ParseCommandLine({"--silent-control", "--token", "A"});
  ASSERT_TRUE(silent.ok()) << silent.error().text();
  EXPECT_FALSE(silent->options.answerControlHeartbeats);

  // In turn: a tunnel with no account to belong to, an option without its value, an unknown
  // option, and a thread count below 1.
  for (auto bad : std::vector<std::vector<std::string>>{
           {"--tunnel", "tcp:1=127.0.0.1:80"}, {"--token"}, {"--bogus", "1"}, {"--threads", "0"}}) {
    EXPECT_FALSE(ParseCommandLine(bad).ok()) << bad[0];
  }

  // Keys match regardless of case ("Listen"), and unknown ones are skipped, unlike unknown options
  // on the command line. A tunnel may be the text form or an object.
  auto file = ParseConfig(R"({"Listen": "127.0.0.1:7000", "threads": 3, "unknown": 1,
      "accounts": [{"token": "T", "remoteResult": ["x"], "tunnels": ["tcp:0=127.0.0.1:80",
      {"proxyType": "udp", "remotePort": 5, "localIp": "127.0.0.2", "localPort": 53,
       "remark": "dns", "domain": "d.example"}]}]})");
  ASSERT_TRUE(file.ok()) << file.error().text();
  EXPECT_EQ(file->listen, "127.0.0.1:7000");
  EXPECT_EQ(file->threads, 3);
  ASSERT_EQ(file->accounts.size(), 1u);
  ASSERT_EQ(file->accounts[0].tunnels.size(), 2u);
  // The object form keeps the protocol as written, "udp", whereas the text form stores capitals.
  EXPECT_EQ(file->accounts[0].tunnels[1],
            (RemoteConfig{5, 53, "127.0.0.2", "dns", "udp", "d.example", ""}));
  EXPECT_TRUE(file->answerControlHeartbeats);
  auto quiet = ParseConfig(R"({"answerControlHeartbeats": false})");
  ASSERT_TRUE(quiet.ok()) << quiet.error().text();
  EXPECT_FALSE(quiet->answerControlHeartbeats);
  // Values of the wrong type are errors and are not converted: 0 is no boolean and "2" no number,
  // and this holds for nested tunnels too.
  EXPECT_FALSE(ParseConfig(R"({"answerControlHeartbeats": 0})").ok());
  EXPECT_FALSE(ParseConfig(R"({"threads": "2"})").ok());
  EXPECT_FALSE(ParseConfig(R"({"accounts": [{"tunnels": [{"remotePort": "x"}]}]})").ok());
  EXPECT_FALSE(ParseConfig("[").ok());
}

}  // namespace
}  // namespace lunvar::devserver
