// Byte-level faults from the tunnel server's side, injected by a raw TLS peer:
// a fault on the control connection ends the session and the runner
// reconnects; the same fault on a work connection ends that relay only, and
// the session and the other relays go on. Nothing is left open either way.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "client/runner.hpp"
#include "common/timings.hpp"
#include "loopback.hpp"
#include "protocol/codec.hpp"
#include "reliability.hpp"
#include "security/tls.hpp"
#include "support/raw_tls_peer.hpp"
#include "support/recording_hooks.hpp"

namespace lunvar::test {
namespace {

using protocol::Message;
using protocol::Meta;
using testing::HasSubstr;
using testing::Matcher;
using testing::StartsWith;

// Plays the tunnel server by hand against a real client runner, so that a test decides which bytes
// each connection carries. Authenticate brings a control connection online, OpenRelay announces a
// visitor on it and proves the new work connection with an echo, and then a fault from the table
// is applied to one of the two. The recorded hook calls show what the client made of it.
// Descriptor counts taken before and after must match, so the connections held in conns_ are
// released before each final count.
constexpr char kToken[] = "fault-token";
// Prefix of the warning logged when a session breaks. BrokenLog searches for it, and the control
// test cuts it off to compare the remaining error text.
constexpr char kBroken[] = "连接已中断: ";

protocol::RemoteConfig Tunnel(uint16_t localPort) {
  return {20001, localPort, "127.0.0.1", "web", "TCP", "", ""};
}

Message Frame(int32_t type, Meta meta = {}, std::string payload = {}) {
  return Message{type, std::move(meta), protocol::Payload::Copy(payload)};
}

std::string Bytes(const Message& m) {
  auto frame = protocol::Encode(m);
  return {reinterpret_cast<const char*>(frame->data()), frame->size()};
}

// Big-endian, as the frame header's fields are: 16777217 becomes the bytes 01 00 00 01.
std::string Be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// One fault, as the server side commits it on a connection.
struct Fault {
  const char* name;
  std::function<void(RawTlsConn&)> apply;
  // The session's error text after a fault on the control connection.
  Matcher<std::string> controlError;
  // Without a shorter idleRead such a fault would hold its connection for the default deadline.
  bool stall = false;  // only a read deadline ends it: run with a short one
};

const Message kData = Frame(protocol::TypeData, {}, std::string(100, 'd'));

// A length equal to MaxFrameLength is accepted, so the client waits for a body that never comes;
// one more is refused at once. In the Garbage case the first four characters, "GET ", are read as
// the length 0x47455420, which is the 1195725856 in the expected text.
std::vector<Fault> Faults() {
  return {
      {"DropMidFrame",
       [](RawTlsConn& c) {
         // The header takes 16 bytes and the payload 100, so 30 bytes stop inside the frame. That
         // is why the error is "unexpected EOF", while CloseNotify, sent between frames, gives a
         // plain "EOF".
         c.WriteBytes(Bytes(kData).substr(0, 30));
         c.CloseWrite();
       },
       "unexpected EOF"},
      {"ResetMidFrame",
       [](RawTlsConn& c) {
         c.WriteBytes(Bytes(kData).substr(0, 30));
         c.Reset();
       },
       HasSubstr("reset")},
      {"MaxLengthThenStall", [](RawTlsConn& c) { c.WriteBytes(Be32(protocol::MaxFrameLength)); },
       "i/o timeout", true},
      {"LengthAboveMax", [](RawTlsConn& c) { c.WriteBytes(Be32(protocol::MaxFrameLength + 1)); },
       "invalid frame length: 16777217"},
      {"Garbage", [](RawTlsConn& c) { c.WriteBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
       "invalid frame length: 1195725856"},
      {"UnknownSerializer",
       [](RawTlsConn& c) {
         std::string b = Bytes(kData);
         // Bytes 8 to 11 hold the serializer in big-endian order, after the length and the type;
         // changing the last one turns its value into 1.
         b[11] = 1;
         c.WriteBytes(b);
       },
       "unsupported serializer: 1"},
      {"MetadataOfWrongType",
       [](RawTlsConn& c) {
         const std::string meta = R"({"connection":"yes"})";
         // The length leaves out its own four bytes and counts the three fields after it plus the
         // metadata: 12 + 20 = 32 here. The frame is well formed and its JSON is valid, so the
         // string in place of a boolean is what fails.
         c.WriteBytes(Be32(12 + meta.size()) + Be32(protocol::TypeData) + Be32(2) + Be32(meta.size()) + meta);
       },
       StartsWith("invalid metadata: ")},
      {"GarbageUnderTls", [](RawTlsConn& c) { c.WriteRawTcp(std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, 'g')); },
       HasSubstr("decryption failed")},
      {"FatalAlert", [](RawTlsConn& c) { ASSERT_TRUE(c.SendFatalAlert()); }, HasSubstr("alert")},
      {"CloseNotify", [](RawTlsConn& c) { c.SendCloseNotify(); }, "EOF"},
  };
}

// GoogleTest finds this by argument-dependent lookup and prints the fault's name for the parameter
// instead of its raw bytes.
void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class RawFaultTest : public testing::TestWithParam<Fault> {
 protected:
  void SetUp() override {
    // The guard keeps run() from returning while the context has no work yet.
    guard_.emplace(io_.get_executor());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    hooks_.ReconnectAlways(true);
    WarmUp(io_);
    // Counted after the threads and WarmUp have started, so descriptors they open belong to the
    // baseline, as do those of peer_ and echo_, which are members.
    baseline_ = QuietFds();
    baselineFds_ = DescribeFds();
  }

  void TearDown() override {
    if (runner_) {
      runner_->Stop();
      EXPECT_TRUE(WaitFinished()) << "Run did not end after Stop";
      // The call holds its own shared pointer, so the runner lives for as long as Wait is running.
      EXPECT_TRUE(Returns([r = runner_] { r->Wait(); })) << "a relay task never ended";
      EXPECT_EQ(hooks_.Snapshot().activeSum, 0);
    }
    // The runner and the peer's connections go before the count, since both may hold descriptors.
    // The io threads keep running until after it, because the client's closing work may still need
    // them.
    runner_.reset();
    conns_.clear();
    EXPECT_LE(FdsSettleAt(baseline_), baseline_)
        << "descriptors left open; at the start:\n" << baselineFds_ << "now:\n" << DescribeFds();
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  Timings TimingsFor(const Fault& f) const {
    Timings t;
    // Keeps the reconnect delay short; the state text expected below still speaks of seconds.
    t.backoffUnit = std::chrono::milliseconds(10);
    t.warmIdle = Duration::zero();  // no spare: the peer takes connections in the order they come
    // Short enough to end a stalled read soon, yet well above the 50 ms rounds in which
    // WaitKeepingAlive sends heartbeats to the healthy connections.
    if (f.stall) t.idleRead = std::chrono::milliseconds(1000);
    return t;
  }

  void StartRunner(const Timings& timings) {
    auto tls = security::TLSConfig();
    // A failure here leaves this helper with runner_ still null, which TearDown allows for.
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    runner_ = client::NewRunner({.executor = io_.get_executor(),
                                 .server = {"raw", "raw", peer_.address()},
                                 .token = kToken,
                                 .clientID = "client-1",
                                 .tls = *tls,
                                 .hooks = hooks_.hooks(),
                                 .timings = timings});
    runner_->Start([this] {
      {
        std::lock_guard lock(doneMu_);
        finished_ = true;
      }
      doneCv_.notify_all();
    });
  }

  bool WaitFinished() {
    std::unique_lock lock(doneMu_);
    // The predicate is checked before waiting, so a run that finished earlier is not missed.
    return doneCv_.wait_for(lock, std::chrono::seconds(20), [this] { return finished_; });
  }

  // Accepts the next control connection and lets it authenticate.
  RawTlsConn* Authenticate() {
    auto control = peer_.Accept();
    if (!control) return nullptr;
    auto auth = control->ReadFrameOfType(protocol::TypeAuth);
    if (!auth || auth->Meta.ClientKey != kToken) return nullptr;
    Meta result;
    result.Connection = true;
    result.RemoteConfigList = {Tunnel(echo_.port())};
    if (!control->WriteFrame(Frame(protocol::TypeAuthResult, result))) return nullptr;
    // conns_ owns the connection. The returned pointer stays valid when the vector grows, because
    // only the unique_ptr moves, and ends when the entry is erased.
    conns_.push_back(std::move(control));
    return conns_.back().get();
  }

  // Announces a visitor on `control`, accepts its work connection and checks
  // one echo through the relay.
  RawTlsConn* OpenRelay(RawTlsConn& control, const std::string& channel) {
    Meta a;
    a.ChannelID = channel;
    a.ServerID = "raw-1";
    a.RemoteConfigList = {Tunnel(echo_.port())};
    a.RemoteIP = "198.51.100.7:40000";
    // Taken before the announcement: read later, the count could already include this relay's +1
    // and the wait below would look for one more.
    const size_t before = hooks_.Snapshot().active.size();
    if (!control.WriteFrame(Frame(protocol::TypeNewConn, a))) return nullptr;
    // Takes whichever connection comes next, so relays must be opened one at a time; the channel
    // ID in the registration confirms the match.
    auto work = peer_.Accept();
    if (!work) return nullptr;
    auto reg = work->ReadFrameOfType(protocol::TypeNewConn);
    if (!reg || reg->Meta.ChannelID != channel) return nullptr;
    // Waiting for the +1 gives the tests exact call counts to compare with later.
    if (!hooks_.WaitUntil([&](const auto& r) { return r.active.size() > before; })) return nullptr;
    conns_.push_back(std::move(work));
    RawTlsConn* w = conns_.back().get();
    return Echoes(*w, "ping " + channel) ? w : nullptr;
  }

  static bool Echoes(RawTlsConn& work, const std::string& text) {
    if (!work.WriteFrame(Frame(protocol::TypeData, {}, text))) return false;
    auto back = work.ReadFrameOfType(protocol::TypeData);
    return back && back->Data.text() == text;
  }

  // Waits for `pred` on the hooks while heartbeats keep `alive` from idling out.
  bool WaitKeepingAlive(const std::function<bool(const RecordingHooks::Recorded&)>& pred,
                        const std::vector<RawTlsConn*>& alive) {
    const Message beat = Frame(protocol::TypeHeartbeat);
    return Eventually([&] {
      for (RawTlsConn* c : alive) c->WriteFrame(beat, std::chrono::seconds(1));
      // The wait is cut into 50 ms slices so that heartbeats go out again between them.
      return hooks_.WaitUntil(pred, std::chrono::milliseconds(50));
    });
  }

  // The result points into r, so the caller must keep that snapshot for as long as it uses the
  // pointer.
  static const RecordingHooks::LogCall* BrokenLog(const RecordingHooks::Recorded& r) {
    for (const auto& l : r.logs) {
      if (l.level == "warn" && l.message.rfind(kBroken, 0) == 0) return &l;
    }
    return nullptr;
  }

  boost::asio::io_context io_;
  // Optional, so that SetUp can create the guard and TearDown can drop it before the threads are
  // joined.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  RawTlsPeer peer_;
  LocalTcp echo_{LocalTcp::Mode::Echo};
  RecordingHooks hooks_;
  std::shared_ptr<client::Runner> runner_;
  std::vector<std::unique_ptr<RawTlsConn>> conns_;
  int baseline_ = 0;
  std::string baselineFds_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool finished_ = false;
};

TEST_P(RawFaultTest, OnControlEndsTheSessionAndItsRelaysThenReconnects) {
  const Fault& fault = GetParam();
  StartRunner(TimingsFor(fault));
  RawTlsConn* control = Authenticate();
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(hooks_.WaitState("online"));
  // Counted with the control connection up and no relay yet. After the reconnect the new control
  // connection takes the old one's place, so the number should be the same.
  const int fdsOnline = QuietFds();
  RawTlsConn* work = OpenRelay(*control, "c1");
  ASSERT_NE(work, nullptr);
  ASSERT_EQ(echo_.open(), 1);

  fault.apply(*control);

  ASSERT_TRUE(hooks_.WaitUntil([](const auto& r) { return BrokenLog(r) != nullptr; }))
      << "the session did not end";
  const auto r = hooks_.Snapshot();
  const std::string error = BrokenLog(r)->message.substr(std::string(kBroken).size());
  RecordProperty("error", error);
  EXPECT_THAT(error, fault.controlError);
  // Its relay ended with it, before the runner went on.
  EXPECT_EQ(r.activeSum, 0);
  EXPECT_TRUE(work->WaitClosedByClient());
  EXPECT_TRUE(Eventually([&] { return echo_.open() == 0; }));
  // Reconnected: a new session authenticates and goes online again.
  RawTlsConn* again = Authenticate();
  ASSERT_NE(again, nullptr) << "no reconnect";
  // The first session's "online" is also a last state, but with two entries; asking for at least
  // four rules it out.
  ASSERT_TRUE(hooks_.WaitUntil([](const auto& x) {
    return x.states.size() >= 4 && x.states.back().status == "online";
  }));
  const auto states = hooks_.Snapshot().StatePairs();
  EXPECT_THAT(states, testing::ElementsAre(testing::Pair("connecting", ""), testing::Pair("online", ""),
                                           testing::Pair("reconnecting", "2 秒后重试"),
                                           testing::Pair("reconnecting", ""), testing::Pair("online", "")));
  EXPECT_EQ(hooks_.Snapshot().reconnectAsked, 1);
  // The old control and work connections are gone on both sides.
  EXPECT_TRUE(control->WaitClosedByClient());
  // Drops the test's own ends of the old connections, which would otherwise count as left open.
  // The new control connection stays.
  std::erase_if(conns_, [&](const auto& c) { return c.get() == control || c.get() == work; });
  EXPECT_LE(FdsSettleAt(fdsOnline), fdsOnline) << "descriptors left open after the session ended";
  EXPECT_NE(OpenRelay(*again, "c2"), nullptr) << "the new session does not relay";
}

TEST_P(RawFaultTest, OnAWorkConnectionEndsThatRelayOnly) {
  const Fault& fault = GetParam();
  StartRunner(TimingsFor(fault));
  RawTlsConn* control = Authenticate();
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(hooks_.WaitState("online"));
  const int fdsOnline = QuietFds();
  RawTlsConn* hit = OpenRelay(*control, "hit");
  RawTlsConn* other = OpenRelay(*control, "other");
  ASSERT_NE(hit, nullptr);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(hooks_.Snapshot().activeSum, 2);

  fault.apply(*hit);

  // Three calls with a sum of 1 are +1 and +1 for the two relays and -1 for the faulted one. The
  // control connection and the other relay need heartbeats meanwhile, or a short idleRead would
  // end them too.
  ASSERT_TRUE(WaitKeepingAlive(
      [](const auto& r) { return r.activeSum == 1 && r.active.size() == 3; }, {control, other}))
      << "the faulted relay did not end";
  EXPECT_TRUE(hit->WaitClosedByClient());
  EXPECT_TRUE(Eventually([&] { return echo_.open() == 1; }));
  // The session and the other relay go on.
  EXPECT_TRUE(Echoes(*other, "still here"));
  const auto r = hooks_.Snapshot();
  // The message is evaluated only when the check fails, so the null pointer of the passing case is
  // not followed.
  EXPECT_EQ(BrokenLog(r), nullptr) << BrokenLog(r)->message;
  EXPECT_THAT(r.StatePairs(), testing::ElementsAre(testing::Pair("connecting", ""), testing::Pair("online", "")));
  EXPECT_EQ(r.reconnectAsked, 0);
  EXPECT_FALSE(peer_.Pending()) << "the client dialled again";
  // One control connection and two work connections; a reconnect would have made it four.
  EXPECT_EQ(peer_.accepted(), 3);
  EXPECT_NE(OpenRelay(*control, "next"), nullptr) << "the session no longer relays";

  // Both remaining relays end when the server closes them; nothing stays open.
  for (const auto& c : conns_) {
    // The faulted relay has already ended, which leaves "other" and "next" to close.
    if (c.get() != control && c.get() != hit) c->WriteFrame(Frame(protocol::TypeClose));
  }
  // Three relays have run by now, each reporting +1 and -1: six calls with a sum of 0.
  ASSERT_TRUE(hooks_.WaitActive(0, 6));
  for (const auto& c : conns_) {
    if (c.get() != control) {
      EXPECT_TRUE(c->WaitClosedByClient());
    }
  }
  std::erase_if(conns_, [&](const auto& c) { return c.get() != control; });
  EXPECT_LE(FdsSettleAt(fdsOnline), fdsOnline) << "descriptors left open after the relays ended";
}

// Each fault runs through both parameterized tests. Its name becomes part of the test name, so it
// must be unique and hold no spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Faults, RawFaultTest, testing::ValuesIn(Faults()),
                         [](const auto& info) { return std::string(info.param.name); });

// The server stops reading a work connection while the local service keeps
// sending: the client's frame write blocks until the write deadline closes
// that work connection; the session and the other relays are untouched.
class StalledReaderTest : public RawFaultTest {};

// Not parameterized although its fixture is, so neither the body nor the helpers it uses may call
// GetParam().
TEST_F(StalledReaderTest, ASendBlockedPastTheWriteDeadlineEndsItsRelayOnly) {
  LocalTcp talker(LocalTcp::Mode::Talk, std::string(256 * 1024, 't'), std::chrono::milliseconds(1));
  Timings t;
  t.backoffUnit = std::chrono::milliseconds(10);
  // Short, so that the blocked write ends well within the hook wait below.
  t.writeDeadline = std::chrono::milliseconds(200);
  StartRunner(t);
  RawTlsConn* control = Authenticate();
  ASSERT_NE(control, nullptr);
  ASSERT_TRUE(hooks_.WaitState("online"));
  RawTlsConn* other = OpenRelay(*control, "other");
  ASSERT_NE(other, nullptr);

  // Announced by hand instead of through OpenRelay, which would read from the work connection to
  // check an echo and so let the client's writes move on.
  Meta a;
  a.ChannelID = "flood";
  a.RemoteConfigList = {Tunnel(talker.port())};
  a.RemoteIP = "198.51.100.8:40000";
  ASSERT_TRUE(control->WriteFrame(Frame(protocol::TypeNewConn, a)));
  conns_.push_back(peer_.Accept());
  RawTlsConn* flooded = conns_.back().get();
  ASSERT_NE(flooded, nullptr);
  // Registration read; from here on nothing more is read from this connection.
  ASSERT_TRUE(flooded->ReadFrameOfType(protocol::TypeNewConn));

  // The calls are +1 for "other", then +1 and -1 for "flood".
  ASSERT_TRUE(hooks_.WaitUntil([](const auto& r) { return r.active.size() == 3 && r.activeSum == 1; }))
      << "the blocked relay did not end";
  const auto r = hooks_.Snapshot();
  // Some data was relayed before the end, so the relay did not simply fail to start.
  EXPECT_GT(r.upload, 0u);
  EXPECT_EQ(BrokenLog(r), nullptr);
  EXPECT_THAT(r.StatePairs(), testing::ElementsAre(testing::Pair("connecting", ""), testing::Pair("online", "")));
  EXPECT_TRUE(Echoes(*other, "unaffected"));
  EXPECT_TRUE(flooded->WaitClosedByClient());
  EXPECT_TRUE(Eventually([&] { return talker.open() == 0; }));
}

}  // namespace
}  // namespace lunvar::test
