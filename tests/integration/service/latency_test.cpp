// Server latency against the substitute tunnel server, a dead port, a server
// with another key and one that never answers the TLS handshake.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <future>
#include <thread>

#include "client/service.hpp"
#include "support/certs.hpp"
#include "support/temp_home.hpp"
#include "tunnel_server.hpp"

namespace lunvar::client {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A port on loopback where nothing listens (bound once, then released).
std::string DeadAddress() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = a.local_endpoint().port();
  a.close();
  return "127.0.0.1:" + std::to_string(port);
}

// Accepts TCP connections and never says a word: the TLS handshake hangs.
class Silent {
 public:
  Silent() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Silent() {
    asio::post(io_, [this] {
      acceptor_.close();
      held_.clear();
    });
    thread_.join();
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::future<void> accepted() { return accepted_.get_future(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      held_.push_back(std::move(s));
      if (held_.size() == 1) accepted_.set_value();
      Accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
  std::promise<void> accepted_;
  std::thread thread_;
};

class Latency : public test::TempHome {
 protected:
  std::unique_ptr<Service> Make(std::vector<config::Server> servers, double scale = 0.05) {
    config::Config cfg = config::Default();
    cfg.Servers = std::move(servers);
    return Service::New(root() / "config.json", cfg, {.timings = Timings{}.Scaled(scale)});
  }
  static std::unique_ptr<devserver::TunnelServer> Server(devserver::Options o = {}) {
    auto started = devserver::TunnelServer::Start(o);
    EXPECT_TRUE(started.ok()) << started.error().text();
    return started.ok() ? std::move(*started) : nullptr;
  }
};

TEST_F(Latency, MeasuresReachableServersMarksTheFastestAndExplainsTheDeadOne) {
  auto a = Server(), b = Server();
  ASSERT_TRUE(a && b);
  const std::string dead = DeadAddress();
  auto service = Make({{"a", "甲", a->address()}, {"dead", "死", dead}, {"b", "乙", b->address()}});

  const auto results = service->MeasureServers();
  ASSERT_EQ(results.size(), 3u);
  int fastest = 0;
  for (const auto& r : results) fastest += r.Fastest;
  EXPECT_EQ(fastest, 1);

  for (size_t i : {0u, 2u}) {
    const auto& r = results[i];
    EXPECT_TRUE(r.Ok) << r.ID << ": " << r.Error;
    EXPECT_GT(r.ConnectMs, 0) << r.ID;
    EXPECT_GT(r.HandshakeMs, 0) << r.ID;
    EXPECT_EQ(r.Error, "");
  }
  EXPECT_EQ(results[0].ID, "a");
  EXPECT_EQ(results[0].Name, "甲");
  EXPECT_EQ(results[0].Address, a->address());
  EXPECT_TRUE(results[0].Fastest || results[2].Fastest);

  const auto& d = results[1];
  EXPECT_EQ(d.ID, "dead");
  EXPECT_FALSE(d.Ok);
  EXPECT_FALSE(d.Fastest);
  EXPECT_EQ(d.ConnectMs, 0);
  EXPECT_EQ(d.Error.rfind("无法连接到服务器：dial " + dead + ": ", 0), 0u) << d.Error;
}

TEST_F(Latency, AServerWithAnotherKeyFailsTheHandshakeWithThePinMessage) {
  auto key = test::TestKey::Generate();
  devserver::Options o;
  o.certPEM = test::MakeCert(key, key, {.subject = "impostor"});
  o.keyPEM = key.PrivatePEM();
  auto impostor = Server(o);
  ASSERT_TRUE(impostor);
  auto service = Make({{"bad", "Bad", impostor->address()}});
  const auto results = service->MeasureServers();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Ok);
  EXPECT_FALSE(results[0].Fastest);
  EXPECT_EQ(results[0].Error, "TLS 握手失败：服务端证书公钥与内置证书不匹配");
}

TEST_F(Latency, AHandshakeThatNeverEndsIsBoundedByTheProbeTime) {
  Silent silent;
  auto service = Make({{"mute", "Mute", silent.address()}});
  const auto results = service->MeasureServers();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Ok);
  EXPECT_EQ(results[0].Error.rfind("TLS 握手超时：", 0), 0u) << results[0].Error;
}

TEST_F(Latency, CloseAbandonsTheProbes) {
  Silent silent;
  auto service = Make({{"mute", "Mute", silent.address()}}, /*scale=*/100);  // a probe time of 10 minutes
  auto accepted = silent.accepted();
  auto measured = std::async(std::launch::async, [&] { return service->MeasureServers(); });
  accepted.wait();
  service->Close();
  const auto results = measured.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].Ok);
  EXPECT_EQ(results[0].Error, "测速已取消");
}

}  // namespace
}  // namespace lunvar::client
