// Faults of the local service a tunnel points to, through the substitute
// tunnel server: a service that accepts and never reads (the relay's local
// write blocks until the write deadline), and one that resets. Each ends its
// own relay only; the session and a relay beside it go on, nothing stays open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine_fixture.hpp"
#include "protocol/codec.hpp"
#include "reliability.hpp"

namespace lunvar::test {
namespace {

// A misbehaving local TCP service on 127.0.0.1, served by one polling thread.
class FaultyLocal {
 public:
  enum class Mode {
    NeverRead,       // accepts and reads nothing until Drain(), then reads to the end and closes
    ResetAtAccept,   // accepts and resets at once
    ResetAfterData,  // reads the first bytes, then resets
  };

  explicit FaultyLocal(Mode mode) : mode_(mode) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;  // inherited by accepted sockets: writes to them block soon
    ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FaultyLocal() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_);
  }
  uint16_t port() const { return port_; }
  // NeverRead: from now on read and drop everything and close at its end, so
  // that the client's close (a FIN queued behind the unread bytes) shows.
  void Drain() { drain_ = true; }
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  size_t bytesRead() const { return bytesRead_; }

 private:
  static void Reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      const bool reading = mode_ != Mode::NeverRead || drain_;
      for (int fd : held_) fds.push_back({fd, short(reading ? POLLIN : 0), 0});
      if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          if (mode_ == Mode::ResetAtAccept) {
            Reset(fd);
          } else {
            held_.push_back(fd);
            ++open_;
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) bytesRead_ += size_t(n);
        if (mode_ == Mode::ResetAfterData) {
          Reset(fd);
        } else if (n > 0 || (n < 0 && errno == EAGAIN)) {
          continue;  // draining
        } else {
          ::close(fd);  // the client's end arrived
        }
        std::erase(held_, fd);
        --open_;
      }
    }
  }

  Mode mode_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's only
  std::atomic<int> accepted_{0}, open_{0};
  std::atomic<size_t> bytesRead_{0};
  std::atomic<bool> stop_{false}, drain_{false};
  std::thread thread_;
};

class LocalFaultTest : public EngineTest {
 protected:
  // Tunnel 0 reaches the faulty service, tunnel 1 an echo service.
  void Start(FaultyLocal& faulty, Timings timings) {
    StartServer({TcpTunnel(faulty.port(), "faulty"), TcpTunnel(echo_.port(), "echo")});
    hooks_.ReconnectAlways(true);
    Online(timings);
    fdsOnline_ = QuietFds();
    other_ = std::make_unique<TcpVisitor>(server_->TunnelPort(kToken, 1));
    ASSERT_TRUE(other_->Echo("before")) << "no relay beside the faulty one";
  }

  // The faulty relay has ended (+1 and -1, when it got as far as relaying),
  // the other still runs, and the session is as it was.
  void ExpectOnlyTheFaultyRelayEnded(bool relayed = true) {
    const size_t calls = relayed ? 3 : 1;
    ASSERT_TRUE(hooks_.WaitUntil([&](const auto& r) { return r.active.size() == calls && r.activeSum == 1; }))
        << "the faulty relay did not end\n" << Describe();
    EXPECT_TRUE(hit_->WaitClosed()) << "the visitor of the faulty relay is still connected";
    EXPECT_TRUE(other_->Echo("after"));
    const auto r = hooks_.Snapshot();
    EXPECT_EQ(r.StatePairs(), (std::vector<std::pair<std::string, std::string>>{{"connecting", ""}, {"online", ""}}));
    EXPECT_EQ(r.reconnectAsked, 0);
    EXPECT_EQ(server_->Sessions().size(), 1u);
    EXPECT_TRUE(server_->Session(1)->open);
  }

  // The client closed the faulty local connection; once the other visitor
  // leaves too, nothing of either relay is left open.
  void ExpectNothingLeft(FaultyLocal& faulty) {
    EXPECT_TRUE(Eventually([&] { return faulty.open() == 0; })) << "the local connection stays open";
    hit_.reset();
    other_.reset();
    ASSERT_TRUE(hooks_.WaitUntil([](const auto& r) { return r.activeSum == 0 && r.active.size() % 2 == 0; }));
    EXPECT_TRUE(server_->WaitUntil([&] { return server_->Open().work == 0 && server_->Open().visitors == 0; }));
    EXPECT_LE(FdsSettleAt(fdsOnline_), fdsOnline_) << DescribeFds();
  }

  // The frames the server received and the hooks' calls, for failure messages.
  std::string Describe() {
    std::ostringstream out;
    for (const auto& r : server_->Records()) {
      out << devserver::ToString(r.kind) << " #" << r.connection << " channel " << r.channelId << ": type "
          << r.message.Type << " meta " << protocol::EncodeMeta(r.message.Meta) << "\n";
    }
    const auto h = hooks_.Snapshot();
    for (const auto& l : h.logs) out << "log " << l.level << ": " << l.message << "\n";
    for (const auto& v : h.visits) out << "visit " << v.address << " -> " << v.target << "\n";
    for (const auto& a : h.active) out << "active " << a.delta << "\n";
    return out.str();
  }

  LocalTcp echo_{LocalTcp::Mode::Echo};
  std::unique_ptr<TcpVisitor> other_;  // a visitor of the echo tunnel
  std::unique_ptr<TcpVisitor> hit_;    // the visitor of the faulty tunnel
  int fdsOnline_ = 0;
};

TEST_F(LocalFaultTest, AServiceThatNeverReadsEndsItsRelayAtTheWriteDeadline) {
  FaultyLocal sink(FaultyLocal::Mode::NeverRead);
  Start(sink, Fast({&Timings::writeDeadline}));
  hit_ = std::make_unique<TcpVisitor>(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(hit_->connected());
  // More than all the buffers on the way hold: the client's local write blocks.
  const std::string data = RandomBytes(32 << 20, 5);
  auto writing = std::async(std::launch::async, [&] { return hit_->Write(data); });
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheFaultyRelayEnded());
  EXPECT_FALSE(writing.get()) << "everything was written: the relay never blocked";
  EXPECT_LT(hooks_.Snapshot().download, data.size());
  EXPECT_EQ(sink.accepted(), 1);
  sink.Drain();
  ExpectNothingLeft(sink);
}

class LocalResetTest : public LocalFaultTest, public testing::WithParamInterface<FaultyLocal::Mode> {};

TEST_P(LocalResetTest, EndsItsRelayOnly) {
  FaultyLocal resetter(GetParam());
  Start(resetter, {});
  hit_ = std::make_unique<TcpVisitor>(server_->TunnelPort(kToken, 0));
  ASSERT_TRUE(hit_->connected());
  if (GetParam() == FaultyLocal::Mode::ResetAfterData) {
    ASSERT_TRUE(hit_->Write("hello"));
  }
  // The local side's end is reported to the server on the work connection.
  // A reset at once may also come before the client's connect has looked at
  // its socket: then the connect fails and the service is reported unreachable.
  bool unreachable = false;
  ASSERT_TRUE(server_->WaitUntil([&] {
    const auto ch = server_->ChannelOf(hit_->address());
    if (!ch) return false;
    unreachable = !Received([&](const auto& r) {
                     return devserver::IsControl(r, protocol::TypeUnreachable) && r.message.Meta.ChannelID == ch->id;
                   }).empty();
    return unreachable || !Received(WorkFrame(protocol::TypeClose, ch->id)).empty();
  })) << "neither TypeClose nor TypeUnreachable for the reset relay\n" << Describe();
  if (GetParam() == FaultyLocal::Mode::ResetAfterData) {
    EXPECT_FALSE(unreachable);
    EXPECT_EQ(resetter.bytesRead(), 5u);
  }
  ASSERT_NO_FATAL_FAILURE(ExpectOnlyTheFaultyRelayEnded(!unreachable));
  ExpectNothingLeft(resetter);
}

INSTANTIATE_TEST_SUITE_P(Modes, LocalResetTest,
                         testing::Values(FaultyLocal::Mode::ResetAtAccept, FaultyLocal::Mode::ResetAfterData),
                         [](const auto& info) {
                           return info.param == FaultyLocal::Mode::ResetAtAccept ? "AtAccept" : "AfterData";
                         });

}  // namespace
}  // namespace lunvar::test
