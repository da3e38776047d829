// Relays of visitors through the substitute server and the runner to local
// services: TCP and UDP payload, the blacklist, unreachable services, slots,
// duplicate announcements, work-connection frames and deadlines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine_fixture.hpp"

namespace lunvar::test {
namespace {
using devserver::ChannelInfo;
using devserver::ReasonIn;
using devserver::frames::Announcement;
using protocol::Message;

using RelayTest = EngineTest;

constexpr char kSlotWarning[] = "并发连接达到 128，拒绝新连接";

double Units(Duration d, Duration unit) {
  return std::chrono::duration<double>(d) / std::chrono::duration<double>(unit);
}

// The channel the server opened for a visitor, once it exists.
ChannelInfo ChannelOf(devserver::TunnelServer& server, const std::string& address) {
  std::optional<ChannelInfo> ch;
  server.WaitUntil([&] { return (ch = server.ChannelOf(address)).has_value(); });
  EXPECT_TRUE(ch.has_value()) << "no channel for " << address;
  return ch.value_or(ChannelInfo{});
}

// `count` visitors on `port` that each echo `size` random bytes (seed
// `seed` + i) at the same time; they stay connected.
std::vector<std::unique_ptr<TcpVisitor>> EchoAtOnce(uint16_t port, int count, size_t size,
                                                    unsigned seed) {
  std::vector<std::unique_ptr<TcpVisitor>> visitors;
  for (int i = 0; i < count; ++i) visitors.push_back(std::make_unique<TcpVisitor>(port));
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return visitors[i]->Echo(RandomBytes(size, seed + i));
    }));
  }
  for (auto& f : results) EXPECT_TRUE(f.get());
  return visitors;
}

TEST_F(RelayTest, TcpRelayIsByteExactBothWaysAndEchoesTheAnnouncement) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  const size_t size = 6 << 20;
  const std::string data = RandomBytes(size, 7);
  std::string address, channel;
  {
    TcpVisitor v(server_->TunnelPort(kToken, 0));
    ASSERT_TRUE(v.connected());
    address = v.address();
    ASSERT_TRUE(v.Echo(data));
    channel = ChannelOf(*server_, address).id;
    ASSERT_TRUE(hooks_.WaitUntil([&](auto& r) { return r.upload == size && r.download == size; }));
  }
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  const auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 1u);
  EXPECT_EQ(r.visits[0].address, address);
  EXPECT_EQ(r.visits[0].target, Loopback(echo.port()));
  EXPECT_FALSE(r.visits[0].blocked);
  ASSERT_EQ(r.active.size(), 2u);
  EXPECT_EQ(r.active[0].delta, 1);
  EXPECT_EQ(r.active[1].delta, -1);

  // The registration and every payload frame carry the announcement's metadata.
  const protocol::Meta announced = server_->Channel(channel)->announcement;
  const auto work = Received([&](auto& x) { return x.channelId == channel; });
  ASSERT_GE(work.size(), 2u);
  EXPECT_EQ(work[0].message.Type, protocol::TypeNewConn);
  EXPECT_EQ(work[0].message.Meta, announced);
  size_t payload = 0;
  for (const auto& x : work) {
    if (x.message.Type != protocol::TypeData) continue;
    EXPECT_EQ(x.message.Meta, announced);
    EXPECT_GT(x.payloadSize, 0u);
    EXPECT_LE(x.payloadSize, 65535u);
    payload += x.payloadSize;
  }
  EXPECT_EQ(payload, size);
}

TEST_F(RelayTest, ConcurrentRelaysAndStopCloseEverything) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  constexpr int kVisitors = 8;
  auto visitors = EchoAtOnce(server_->TunnelPort(kToken, 0), kVisitors, 1 << 20, 100);
  ASSERT_TRUE(hooks_.WaitActive(kVisitors));
  // The first half end on their own, the rest with the runner.
  for (int i = 0; i < kVisitors / 2; ++i) visitors[i].reset();
  ASSERT_TRUE(hooks_.WaitActive(kVisitors / 2, kVisitors + kVisitors / 2));
  runner_->Stop();
  ASSERT_TRUE(WaitFinished());
  runner_->Wait();
  for (int i = kVisitors / 2; i < kVisitors; ++i) EXPECT_TRUE(visitors[i]->WaitClosed());
  const auto r = hooks_.Snapshot();
  EXPECT_EQ(r.activeSum, 0);
  EXPECT_EQ(r.active.size(), 2u * kVisitors);
  for (const auto& a : r.active) EXPECT_TRUE(a.delta == 1 || a.delta == -1);
  std::set<std::string> addresses;
  for (const auto& v : r.visits) addresses.insert(v.address);
  EXPECT_EQ(addresses.size(), size_t{kVisitors});
  EXPECT_TRUE(server_->WaitUntil([&] { return server_->Open().total() == 0; }));
}

// Each relay runs on the executor the runner's options give it, one pick per
// relay (made for its work connection, the spare's when it takes one), so
// relays spread over the network threads; bytes stay exact.
TEST_F(RelayTest, RelaysRunOnTheExecutorPickedForEach) {
  client::NetworkPool pool(3);
  std::atomic<int> picks{0};
  relayExecutors_ = [&] {
    ++picks;
    return pool.Next();
  };
  std::mutex mu;
  std::set<std::thread::id> visitThreads;
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  hooksOverride_ = [&](client::Hooks& h) {
    h.Visit = [&, recorded = h.Visit](const std::string& a, const std::string& t, client::VisitResult v) {
      {
        std::lock_guard lock(mu);
        visitThreads.insert(std::this_thread::get_id());
      }
      recorded(a, t, v);
    };
  };
  Online();
  constexpr int kVisitors = 6;
  EchoAtOnce(server_->TunnelPort(kToken, 0), kVisitors, 1 << 18, 40);  // and closed
  ASSERT_TRUE(hooks_.WaitActive(0, 2 * kVisitors));
  runner_->Stop();
  ASSERT_TRUE(WaitFinished());
  runner_->Wait();
  runner_.reset();
  // One per visitor, and the spares kept after the last one (how many follows
  // the visitors' pace).
  EXPECT_GT(picks, kVisitors);
  std::set<std::thread::id> ioThreads;
  for (auto& t : threads_) ioThreads.insert(t.get_id());
  std::lock_guard lock(mu);
  EXPECT_EQ(visitThreads.size(), 3u);
  for (auto id : visitThreads) EXPECT_FALSE(ioThreads.count(id)) << "a relay ran on the runner's own executor";
}

// Work connections resume the session that the server issued on the pinned
// control handshake; a server that issues none gets full handshakes only.
class SessionTickets : public EngineTest, public testing::WithParamInterface<bool> {};

TEST_P(SessionTickets, WorkConnectionsResumeOnlyWhatTheServerIssued) {
  const bool tickets = GetParam();
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())}, {.sessionTickets = tickets});
  Online();
  constexpr int kVisitors = 3;
  for (int i = 0; i < kVisitors; ++i) {
    TcpVisitor v(server_->TunnelPort(kToken, 0));
    ASSERT_TRUE(v.Echo(RandomBytes(4096, 30 + i)));
    // The next visitor comes once the spare is ready, so one spare is enough.
    ASSERT_TRUE(server_->WaitUntil([&] { return server_->Handshakes() == uint64_t(i) + 3; }));
  }
  ASSERT_TRUE(hooks_.WaitActive(0, 2 * kVisitors));
  // The control connection, the visitors' and the spare kept after the last one.
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Handshakes() == kVisitors + 2; }));
  EXPECT_EQ(server_->Accepted(), uint64_t{kVisitors + 2});
  // Every one of them, though a spare's handshake runs beside the visitor's own.
  EXPECT_EQ(server_->Resumed(), tickets ? uint64_t{kVisitors + 1} : 0u);
}

INSTANTIATE_TEST_SUITE_P(Server, SessionTickets, testing::Bool(),
                         [](const auto& info) { return info.param ? "issues" : "issuesNone"; });

TEST_F(RelayTest, UdpDatagramsFromThreeVisitorsKeepTheirBoundaries) {
  LocalUdpEcho echo;
  StartServer({UdpTunnel(echo.port())});
  Online();
  const uint16_t port = server_->TunnelPort(kToken, 0);
  std::vector<std::unique_ptr<UdpVisitor>> visitors;
  for (int i = 0; i < 3; ++i) visitors.push_back(std::make_unique<UdpVisitor>(port));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string d = RandomBytes(1 + round * 700 + i, round * 10 + i);
      ASSERT_TRUE(visitors[i]->Send(d));
      EXPECT_EQ(visitors[i]->Receive(), d) << "visitor " << i << " round " << round;
    }
  }
  const auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r.visits[i].address, visitors[i]->address());
    EXPECT_EQ(r.visits[i].target, Loopback(echo.port()));
    EXPECT_FALSE(r.visits[i].blocked);
  }
  // Each datagram went to the server as one frame of its own size.
  const auto frames = Received(WorkFrame(protocol::TypeData));
  EXPECT_EQ(frames.size(), 9u);
}

// One UDP work connection carrying several visitor addresses: one visit per address.
TEST_F(RelayTest, UdpWorkConnectionVisitsEachAddressOnce) {
  LocalUdpEcho echo;
  StartServer({UdpTunnel(echo.port())});
  Online();
  const auto tunnel = server_->Tunnels(kToken)[0];
  const std::string id = server_->NewChannelId();
  ASSERT_TRUE(server_->Announce(1, Announcement(tunnel, id, "10.9.0.1:1000", "dev-1").Meta).ok());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeNewConn, id)));
  for (const char* from :
       {"10.9.0.1:1000", "10.9.0.2:2000", "10.9.0.2:2000", "10.9.0.3:3000", ""}) {
    ASSERT_TRUE(server_->SendWork(id, devserver::frames::Data(std::string("d") + from, from)).ok());
  }
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeData, id), 5));
  const auto r = hooks_.Snapshot();
  std::vector<std::string> addresses;
  for (const auto& v : r.visits) addresses.push_back(v.address);
  EXPECT_EQ(addresses,
            (std::vector<std::string>{"10.9.0.1:1000", "10.9.0.2:2000", "10.9.0.3:3000"}));
  EXPECT_EQ(echo.datagrams(), 5);
}

TEST_F(RelayTest, LocalServiceDownIsReportedAsUnreachable) {
  const uint16_t dead = DeadPort();
  StartServer({TcpTunnel(dead)});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  const std::string target = Loopback(dead);
  ASSERT_TRUE(hooks_.WaitLog("warn", "本地服务不可达: " + target));
  EXPECT_TRUE(v.WaitClosed());
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeUnreachable)));
  const auto unreachable = Received(ControlFrame(protocol::TypeUnreachable));
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].message.Meta, ch.announcement);
  const auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 1u);
  EXPECT_EQ(r.visits[0].address, v.address());
  EXPECT_EQ(r.visits[0].target, target);
  EXPECT_EQ(r.visits[0].result, client::VisitResult::Unreachable);
  EXPECT_FALSE(r.visits[0].blocked);
  EXPECT_LT(r.visits[0].seq, r.FindLog("warn", "本地服务不可达: " + target)->seq);
  EXPECT_THAT(hooks_.meter().localError(), testing::HasSubstr(target));
  EXPECT_TRUE(r.active.empty());
  EXPECT_TRUE(Received(WorkFrame(protocol::TypeNewConn)).empty());
}

class BlockedAtStart : public EngineTest, public testing::WithParamInterface<bool> {};

TEST_P(BlockedAtStart, IsRefusedOnControlWithoutDialling) {
  const bool udp = GetParam();
  LocalTcp tcpEcho(LocalTcp::Mode::Echo);
  LocalUdpEcho udpEcho;
  StartServer({udp ? UdpTunnel(udpEcho.port()) : TcpTunnel(tcpEcho.port())});
  hooks_.BlockEverything(true);
  Online();
  std::string address;
  std::unique_ptr<TcpVisitor> tv;
  std::unique_ptr<UdpVisitor> uv;
  if (udp) {
    uv = std::make_unique<UdpVisitor>(server_->TunnelPort(kToken, 0));
    ASSERT_TRUE(uv->Send("x"));
    address = uv->address();
  } else {
    tv = std::make_unique<TcpVisitor>(server_->TunnelPort(kToken, 0));
    address = tv->address();
  }
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeBlocked)));
  const auto ch = ChannelOf(*server_, address);
  EXPECT_EQ(Received(ControlFrame(protocol::TypeBlocked))[0].message.Meta, ch.announcement);
  if (tv) {
    EXPECT_TRUE(tv->WaitClosed());
  }
  const auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 1u);
  EXPECT_EQ(r.visits[0].address, address);
  EXPECT_TRUE(r.visits[0].blocked);
  EXPECT_TRUE(r.active.empty());
  EXPECT_EQ(tcpEcho.accepted(), 0);
  EXPECT_EQ(udpEcho.datagrams(), 0);
  EXPECT_TRUE(Received(WorkFrame(protocol::TypeNewConn)).empty());
}

INSTANTIATE_TEST_SUITE_P(Engine, BlockedAtStart, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Udp" : "Tcp";
                         });

// A visitor put on the blacklist while its relay runs is cut at its next
// chunk, whichever side that chunk comes from.
TEST_F(RelayTest, VisitorBlockedMidRelayFromTheVisitorSide) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Echo("hello"));
  hooks_.Block(v.address());
  ASSERT_TRUE(v.Write("more"));
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeBlocked, ch.id)));
  // It carries the metadata of the refused frame (the server's), without payload.
  const auto blocked = Received(WorkFrame(protocol::TypeBlocked, ch.id))[0];
  EXPECT_EQ(blocked.message.Meta, protocol::Meta{});
  EXPECT_EQ(blocked.payloadSize, 0u);
  EXPECT_TRUE(v.WaitClosed());
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
}

TEST_F(RelayTest, VisitorBlockedMidRelayFromTheLocalSide) {
  LocalTcp talker(LocalTcp::Mode::Talk, "tick", std::chrono::milliseconds(5));
  StartServer({TcpTunnel(talker.port())});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Read(8).has_value());
  hooks_.Block(v.address());
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeBlocked, ch.id)));
  const auto blocked = Received(WorkFrame(protocol::TypeBlocked, ch.id))[0];
  EXPECT_EQ(blocked.message.Meta, ch.announcement);
  EXPECT_TRUE(v.WaitClosed());
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  EXPECT_TRUE(hooks_.Snapshot().visits.size() == 1 && !hooks_.Snapshot().visits[0].blocked);
}

TEST_F(RelayTest, UdpVisitorBlockedMidRelay) {
  LocalUdpEcho echo;
  StartServer({UdpTunnel(echo.port())});
  Online();
  UdpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Send("a"));
  ASSERT_EQ(v.Receive(), "a");
  hooks_.Block(v.address());
  ASSERT_TRUE(v.Send("b"));
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeBlocked, ch.id)));
  EXPECT_EQ(Received(WorkFrame(protocol::TypeBlocked, ch.id))[0].message.Meta.RemoteIP,
            v.address());
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  const auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 2u);
  EXPECT_FALSE(r.visits[0].blocked);
  EXPECT_TRUE(r.visits[1].blocked);
  EXPECT_EQ(r.visits[1].address, v.address());
  EXPECT_EQ(echo.datagrams(), 1);
}

// Heartbeats are answered, TypeDataAlt is payload like TypeData, an empty
// payload writes nothing, and other types are ignored.
TEST_F(RelayTest, WorkConnectionFramesFromTheServer) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Echo("ping"));
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(server_->Heartbeat(ch.id).ok());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeHeartbeat, ch.id)));
  const auto answer = Received(WorkFrame(protocol::TypeHeartbeat, ch.id))[0];
  EXPECT_EQ(answer.message.Meta, protocol::Meta{});
  EXPECT_EQ(answer.payloadSize, 0u);
  // Frames of other types are ignored on a work connection; the relay goes on.
  for (int32_t type :
       {9, 99, protocol::TypeNewConn, protocol::TypeAuthResult, protocol::TypeBlocked}) {
    ASSERT_TRUE(server_->SendWork(ch.id, devserver::frames::OfType(type)).ok());
  }
  EXPECT_TRUE(v.Echo("still"));

  // "ping" and "still" went both ways; wait until their Traffic calls are in.
  ASSERT_TRUE(hooks_.WaitUntil([](auto& r) { return r.upload == 9 && r.download == 9; }));
  const auto before = hooks_.Snapshot();
  ASSERT_TRUE(server_->SendWork(ch.id, devserver::frames::Data("")).ok());
  Message alt = devserver::frames::Data("alt");
  alt.Type = protocol::TypeDataAlt;
  ASSERT_TRUE(server_->SendWork(ch.id, alt).ok());
  EXPECT_EQ(v.Read(3), "alt");  // through the local echo and back
  ASSERT_TRUE(hooks_.WaitUntil(
      [&](auto& r) { return r.upload == before.upload + 3 && r.download == before.download + 3; }));
  const auto after = hooks_.Snapshot();
  EXPECT_EQ(after.activeSum, 1);
}

class ServerEndsRelay : public EngineTest, public testing::WithParamInterface<int32_t> {};

TEST_P(ServerEndsRelay, OnlyThatRelayEnds) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Echo("ping"));
  const auto ch = ChannelOf(*server_, v.address());
  Message m = devserver::frames::OfType(GetParam());
  if (GetParam() == protocol::TypeKick) m = devserver::frames::Kick(ReasonIn::KickReason, "走");
  ASSERT_TRUE(server_->SendWork(ch.id, m).ok());
  EXPECT_TRUE(v.WaitClosed());
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  EXPECT_TRUE(server_->WaitUntil([&] { return echo.open() == 0; }));
  // The session is untouched and serves the next visitor.
  TcpVisitor next(server_->TunnelPort(kToken, 0));
  EXPECT_TRUE(next.Echo("again"));
  EXPECT_EQ(hooks_.Snapshot().StatePairs().back().first, "online");
}

INSTANTIATE_TEST_SUITE_P(Engine, ServerEndsRelay,
                         testing::Values(protocol::TypeClose, protocol::TypeUnreachable,
                                         protocol::TypeKick),
                         [](const testing::TestParamInfo<int32_t>& info) {
                           return "Type" + std::to_string(info.param);
                         });

// With nothing from the server on the work connection, the relay ends after
// the read deadline even while the local service keeps sending; the session stays.
TEST_F(RelayTest, SilentWorkConnectionEndsItsRelay) {
  const Timings t = Fast({&Timings::idleRead});
  LocalTcp talker(LocalTcp::Mode::Talk, "t", std::chrono::milliseconds(10));
  devserver::Options o;
  o.controlKeepalive = t.idleRead / 8;
  StartServer({TcpTunnel(talker.port())}, std::move(o));
  Online(t);
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Read(1).has_value());
  EXPECT_TRUE(v.WaitClosed());
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  const auto r = hooks_.Snapshot();
  const auto ch = ChannelOf(*server_, v.address());
  const auto registration = Received(WorkFrame(protocol::TypeNewConn, ch.id));
  ASSERT_EQ(registration.size(), 1u);
  EXPECT_GE(Units(r.active[1].at - registration[0].at, t.idleRead), 0.8);
  EXPECT_EQ(r.StatePairs().back().first, "online");
  EXPECT_GT(Received(WorkFrame(protocol::TypeData, ch.id)).size(), 1u);
}

// A read deadline ends only the read it was set for: a local service that
// takes longer than the deadline to accept what the server sent does not cut
// the relay once that frame has been read.
TEST_F(RelayTest, SlowLocalWriteAfterAReadKeepsTheRelay) {
  const Timings t = Fast({&Timings::idleRead});
  LocalTcp late(LocalTcp::Mode::Late, {},
                std::chrono::duration_cast<std::chrono::milliseconds>(t.idleRead * 2));
  devserver::Options o;
  o.controlKeepalive = t.idleRead / 8;
  // Once the visitor's last bytes are through, the server has nothing more to
  // send and a silent work connection ends its relay by design: heartbeats
  // keep it alive while the echo's tail comes back, so that only the slow
  // local write is under test, not how fast a loaded machine drains the rest.
  // They cannot hide a deadline left armed during that write: the relay reads
  // nothing, heartbeats included, until the local service takes the frame.
  o.workHeartbeat = t.idleRead / 8;
  StartServer({TcpTunnel(late.port())}, std::move(o));
  Online(t);
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  // More than the socket buffers hold, so the local write waits for the service.
  EXPECT_TRUE(v.Echo(RandomBytes(16 << 20, 7)));
  EXPECT_EQ(hooks_.Snapshot().StatePairs().back().first, "online");
}

// A UDP local service silent for the read deadline ends the relay with TypeClose.
TEST_F(RelayTest, SilentUdpLocalServiceEndsItsRelay) {
  const Timings t = Fast({&Timings::idleRead});
  LocalUdpEcho echo;
  devserver::Options o;
  o.controlKeepalive = t.idleRead / 8;
  o.workHeartbeat = t.idleRead / 8;
  StartServer({UdpTunnel(echo.port())}, std::move(o));
  Online(t);
  UdpVisitor v(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(v.Send("once"));
  ASSERT_EQ(v.Receive(), "once");
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeClose, ch.id)));
  EXPECT_EQ(Received(WorkFrame(protocol::TypeClose, ch.id))[0].message.Meta, ch.announcement);
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  EXPECT_GT(server_->Channel(ch.id)->heartbeatsAnswered, 0);
  EXPECT_EQ(hooks_.Snapshot().StatePairs().back().first, "online");
}

TEST_F(RelayTest, LocalCloseEndsTheRelayWithTypeClose) {
  LocalTcp greeter(LocalTcp::Mode::Greet, "bye");
  StartServer({TcpTunnel(greeter.port())});
  Online();
  TcpVisitor v(server_->TunnelPort(kToken, 0));
  EXPECT_EQ(v.Read(3), "bye");
  EXPECT_TRUE(v.WaitClosed());
  const auto ch = ChannelOf(*server_, v.address());
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeClose, ch.id)));
  EXPECT_EQ(Received(WorkFrame(protocol::TypeClose, ch.id))[0].message.Meta, ch.announcement);
  ASSERT_TRUE(hooks_.WaitActive(0, 2));
  EXPECT_EQ(hooks_.Snapshot().upload, 3u);
}

TEST_F(RelayTest, The129thRelayIsRefusedUntilOneEnds) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  const uint16_t port = server_->TunnelPort(kToken, 0);
  std::vector<std::unique_ptr<TcpVisitor>> visitors;
  for (int i = 0; i < 128; ++i) visitors.push_back(std::make_unique<TcpVisitor>(port));
  ASSERT_TRUE(hooks_.WaitActive(128));

  TcpVisitor extra(port);
  ASSERT_TRUE(WaitReceived(ControlFrame(protocol::TypeClose)));
  const auto refused = Received(ControlFrame(protocol::TypeClose));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].message.Meta, ChannelOf(*server_, extra.address()).announcement);
  EXPECT_TRUE(extra.WaitClosed());
  ASSERT_TRUE(hooks_.WaitLog("warn", kSlotWarning));

  visitors.front().reset();
  ASSERT_TRUE(hooks_.WaitActive(127));
  // The slot is freed right after the relay reports its end; retry across that instant.
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    TcpVisitor next(port);
    served = next.Echo("in", std::chrono::seconds(5));
  }
  EXPECT_TRUE(served);
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(visitors[i]->Echo("ok"));
}

TEST_F(RelayTest, DuplicateAndIncompleteAnnouncementsAreIgnored) {
  LocalTcp echo(LocalTcp::Mode::Echo);
  StartServer({TcpTunnel(echo.port())});
  Online();
  const auto tunnel = server_->Tunnels(kToken)[0];
  auto announce = [&](const std::string& id, const std::string& ip, bool withTunnel = true) {
    auto meta = Announcement(tunnel, id, ip, "dev-1").Meta;
    if (!withTunnel) meta.RemoteConfigList.clear();
    ASSERT_TRUE(server_->Announce(1, meta).ok());
  };
  announce("dup", "10.0.0.5:5");
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeNewConn, "dup")));
  announce("dup", "10.0.0.6:6");
  announce("", "10.0.0.7:7");
  announce("no-tunnel", "10.0.0.8:8", false);
  announce("sentinel", "10.0.0.9:9");
  ASSERT_TRUE(WaitReceived(WorkFrame(protocol::TypeNewConn, "sentinel")));
  ASSERT_TRUE(hooks_.WaitActive(2));

  EXPECT_EQ(Received(WorkFrame(protocol::TypeNewConn)).size(), 2u);
  EXPECT_TRUE(Received([](auto& r) {
                return r.kind == devserver::ConnKind::Control &&
                       r.message.Type != protocol::TypeAuth &&
                       r.message.Type != protocol::TypeHeartbeat;
              }).empty());
  auto r = hooks_.Snapshot();
  ASSERT_EQ(r.visits.size(), 2u);
  EXPECT_EQ(r.visits[0].address, "10.0.0.5:5");
  EXPECT_EQ(r.visits[1].address, "10.0.0.9:9");
  for (const auto& l : r.logs) EXPECT_EQ(l.level, "info") << l.message;

  // Once the relay has ended, the same channel identifier is served again.
  ASSERT_TRUE(server_->KickWork("dup", ReasonIn::KickReason, "完").ok());
  ASSERT_TRUE(hooks_.WaitActive(1, 3));
  bool served = false;
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    announce("dup", "10.0.0.5:5");
    served =
        WaitReceived(WorkFrame(protocol::TypeNewConn, "dup"), 2, std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(served);
}

}  // namespace
}  // namespace lunvar::test
