// The spare work connection a session keeps while visitors arrive: the next
// visitor takes it instead of dialling; one the server closed is not used; an
// unused one expires and is not replaced; Stop and the session's end close
// it; none is dialled before a visitor was served.
#include <gtest/gtest.h>

#include "engine_fixture.hpp"

namespace lunvar::test {
namespace {

// Connections the server accepted whose first frame has not come: the spare.
int Unregistered(devserver::TunnelServer& server) { return server.Open().pending; }

class SpareTestWithEcho : public EngineTest {
 protected:
  void Visit(const std::string& data) {
    TcpVisitor v(server_->TunnelPort(kToken, 0));
    ASSERT_TRUE(v.Echo(data));
  }
  // Once the first visitor was served: the control connection, the
  // visitor's own work connection and the spare are handshaken.
  void FirstVisitor() {
    Visit("first");
    ASSERT_TRUE(server_->WaitUntil(
        [&] { return server_->Handshakes() == 3 && Unregistered(*server_) == 1; }));
  }
  LocalTcp echo_{LocalTcp::Mode::Echo};
};

TEST_F(SpareTestWithEcho, TheNextVisitorTakesTheSpareAndANewOneFollows) {
  StartServer({TcpTunnel(echo_.port())});
  Online();
  FirstVisitor();
  Visit("second");
  ASSERT_TRUE(hooks_.WaitActive(0, 4));
  // No dial of its own: one more connection only, the new spare.
  ASSERT_TRUE(server_->WaitUntil(
      [&] { return server_->Handshakes() == 4 && Unregistered(*server_) == 1; }));
  EXPECT_EQ(server_->Accepted(), 4u);
  // The registration on the spare is the announcement's, as on any work connection.
  const auto registrations = Received(WorkFrame(protocol::TypeNewConn));
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].message.Meta,
            server_->Channel(registrations[1].channelId)->announcement);
}

TEST_F(SpareTestWithEcho, ASpareTheServerClosedIsNotUsed) {
  // The server closes connections without a first frame sooner than the
  // client gives up its spare.
  StartServer({TcpTunnel(echo_.port())}, {.firstFrameTimeout = std::chrono::milliseconds(300)});
  Online();
  FirstVisitor();
  ASSERT_TRUE(server_->WaitUntil([&] { return Unregistered(*server_) == 0; }));
  Visit("second");  // relayed over a connection of its own
  ASSERT_TRUE(hooks_.WaitActive(0, 4));
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Handshakes() == 5; }));
  const auto registrations = Received(WorkFrame(protocol::TypeNewConn));
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_NE(registrations[1].connection, registrations[0].connection);
}

TEST_F(SpareTestWithEcho, AnUnusedSpareExpiresAndIsNotReplaced) {
  StartServer({TcpTunnel(echo_.port())});
  Online(Fast({&Timings::warmIdle}));
  Visit("first");
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  ASSERT_TRUE(server_->WaitUntil(
      [&] { return server_->Handshakes() == 3 && Unregistered(*server_) == 0; }));
  // Nothing else was dialled: the next visitor dials its own, and a spare follows.
  EXPECT_EQ(server_->Accepted(), 3u);
  Visit("second");
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Handshakes() == 5; }));
}

// Stop, or the end of the session, closes the spare.
class SpareEnds : public SpareTestWithEcho, public testing::WithParamInterface<bool> {};

TEST_P(SpareEnds, WithTheRunnerOrItsSession) {
  const bool stop = GetParam();
  StartServer({TcpTunnel(echo_.port())});
  Online();
  FirstVisitor();
  if (stop) {
    runner_->Stop();
  } else {
    ASSERT_TRUE(server_->DropSession(1).ok());
  }
  ASSERT_TRUE(WaitFinished());
  runner_->Wait();
  EXPECT_TRUE(server_->WaitUntil([&] { return server_->Open().total() == 0; }));
  EXPECT_EQ(server_->Accepted(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Engine, SpareEnds, testing::Bool(),
                         [](const auto& info) { return info.param ? "Stop" : "SessionEnd"; });

// Neither an online session nor a blocked visitor makes a spare: after two
// heartbeats the control connection is still the only one.
TEST_F(SpareTestWithEcho, NoSpareBeforeAVisitorWasServed) {
  StartServer({TcpTunnel(echo_.port())});
  hooks_.BlockEverything(true);
  Online(Fast({&Timings::heartbeat}));
  TcpVisitor blocked(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeBlocked)));
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeHeartbeat), 2));
  EXPECT_EQ(server_->Accepted(), 1u);
}

}  // namespace
}  // namespace lunvar::test
