// The headless web interface against clients that misbehave: idle strangers
// holding connections, a descriptor shortage, a WebSocket reader that never
// reads, and calls that cannot be parsed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <atomic>
#include <regex>
#include <thread>

#include "config/config.hpp"
#include "desktop/app.hpp"
#include "platform/web/web_shell.hpp"
#include "process.hpp"
#include "support/temp_home.hpp"

namespace lunvar::platform::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A plain loopback connection that sends nothing.
class Idle {
 public:
  explicit Idle(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Idle() { ::close(fd_); }
  Idle(const Idle&) = delete;
  Idle& operator=(const Idle&) = delete;
  bool connected() const { return connected_; }
  // Whether the server has closed it within `wait`.
  bool ClosedWithin(std::chrono::milliseconds wait) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

void Limit(tcp::socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// GET `target` with the Host header the server expects; the status, 0 when
// the connection failed or closed without an answer.
unsigned GetStatus(uint16_t port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  Limit(s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(s, req, ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(s, buffer, res, ec);
  return ec ? 0 : res.result_int();
}

class WebSocketClient {
 public:
  WebSocketClient(uint16_t port, const std::string& key, int receiveBuffer = 0) : ws_(io_) {
    tcp::socket& s = ws_.next_layer();
    s.open(tcp::v4());
    if (receiveBuffer > 0) {
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    Limit(s);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key);
  }
  void SendText(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  // The next message that is a reply (events are skipped); null when the
  // connection failed.
  json::value NextReply() {
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec) {
        lastError = ec.message();
        return nullptr;
      }
      json::value v = json::parse(beast::buffers_to_string(b.data()));
      if (v.as_object().contains("id")) return v;
    }
  }
  // Reads until the connection ends; how many messages came.
  size_t ReadUntilClosed() {
    size_t n = 0;
    for (;;) {
      beast::flat_buffer b;
      boost::system::error_code ec;
      ws_.read(b, ec);
      if (ec) return n;
      ++n;
    }
  }

  std::string lastError;  // why the last read failed

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
};

class WebService : public lunvar::test::TempHome {
 protected:
  void Start(WebOptions options = {}, std::function<void(Timings&)> adjust = nullptr) {
    desktop::AppOptions o;
    o.timings = Timings{}.Scaled(0.01);
    if (adjust) adjust(o.timings);
    auto made = desktop::App::newApp((root() / "cfg" / "config.json").string(), std::move(o));
    ASSERT_TRUE(made.ok());
    app = std::move(*made);
    auto started = StartWebService(*app, options, [] {});
    ASSERT_TRUE(started.ok()) << started.error().text();
    service = std::move(*started);
    app->startup(&service->shell());
  }
  void TearDown() override {
    if (app) app->shutdown();
    if (service) service->Stop();
    service.reset();
    app.reset();
    TempHome::TearDown();
  }
  std::string KeyTarget() const { return "/?key=" + service->Key(); }

  std::unique_ptr<desktop::App> app;
  std::unique_ptr<web::WebService> service;
};

TEST_F(WebService, KeylessConnectionsAreCappedOldestFirstAndTheKeyStillGetsIn) {
  Start({.maxKeyless = 4}, [](Timings& t) { t.webKeyless = 1h; });
  std::vector<std::unique_ptr<Idle>> idle;
  for (int i = 0; i < 10; ++i) {
    idle.push_back(std::make_unique<Idle>(service->Port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(idle[i]->ClosedWithin(10s)) << "connection " << i;
  for (int i = 6; i < 10; ++i) EXPECT_FALSE(idle[i]->ClosedWithin(50ms)) << "connection " << i;
  EXPECT_EQ(GetStatus(service->Port(), KeyTarget()), 200u);
  EXPECT_TRUE(idle[6]->ClosedWithin(10s));  // the oldest made room for it
}

TEST_F(WebService, AConnectionThatShowsNoKeyIsClosedEarlyOneWithTheKeyIsKept) {
  Start({}, [](Timings& t) {
    t.webKeyless = 50ms;
    t.webIdle = 1h;
  });
  Idle stranger(service->Port());
  ASSERT_TRUE(stranger.connected());
  EXPECT_TRUE(stranger.ClosedWithin(10s));

  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), service->Port()});
  Limit(s);
  http::request<http::empty_body> req{http::verb::get, KeyTarget(), 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(service->Port()));
  http::write(s, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(s, buffer, res);
  EXPECT_EQ(res.result_int(), 200u);
  std::this_thread::sleep_for(200ms);  // well past the keyless limit
  http::write(s, req);                 // the same connection serves on
  http::response<http::string_body> again;
  http::read(s, buffer, again);
  EXPECT_EQ(again.result_int(), 200u);
}

TEST_F(WebService, AReaderThatNeverReadsIsCutOffAndItsQueueFreed) {
  constexpr size_t kLimit = 1u << 20;
  Start({.maxQueuedBytes = kLimit});
  WebSocketClient reader(service->Port(), service->Key(), 4096);
  const std::string big(64 * 1024, 'x');
  constexpr int kEvents = 400;  // 25 MiB: far more than the socket buffers hold
  for (int i = 0; i < kEvents; ++i) service->shell().Emit("test:big", {big});
  for (int i = 0; i < 1000 && service->QueuedBytes() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(service->QueuedBytes(), 0u);
  const size_t received = reader.ReadUntilClosed();
  EXPECT_LT(received, static_cast<size_t>(kEvents));

  // Others are served as before.
  WebSocketClient other(service->Port(), service->Key());
  other.SendText(R"({"id":1,"method":"GetConfigPath","args":[]})");
  json::value reply = other.NextReply();
  ASSERT_TRUE(reply.is_object());
  EXPECT_TRUE(reply.as_object().contains("result"));
}

// Events go to every connection, also to one still in its handshake: its
// frames must wait for the upgrade answer (they were written into it).
TEST_F(WebService, EventsDuringTheHandshakeReachTheClientIntact) {
  Start();
  std::atomic<bool> done{false};
  std::thread emitter([&] {
    while (!done) {
      service->shell().Emit("test:tick", {"payload"});
      std::this_thread::sleep_for(50us);
    }
  });
  for (int i = 0; i < 40; ++i) {
    WebSocketClient client(service->Port(), service->Key());
    client.SendText(R"({"id":1,"method":"GetConfigPath","args":[]})");
    json::value reply = client.NextReply();
    ASSERT_TRUE(reply.is_object()) << "connection " << i << ": " << client.lastError;
  }
  done = true;
  emitter.join();
}

TEST_F(WebService, EveryCallWithAReadableIdIsAnswered) {
  Start();
  WebSocketClient client(service->Port(), service->Key());
  struct Case {
    std::string text;
    json::value id;
    std::string error;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"GetConfigPath","args":["\ud800"]})", 7,
       "调用格式错误：不是有效的 JSON"},
      {R"({"id":"s","method":"GetConfigPath","args":["\udc00"]})", "s",
       "调用格式错误：不是有效的 JSON"},
      {R"({"id":8,"method":"GetConfigPath","args":[)", 8, "调用格式错误：不是有效的 JSON"},
      {R"({"id":9})", 9, "调用格式错误：缺少方法名"},
      {R"({"id":10,"method":""})", 10, "调用格式错误：缺少方法名"},
      {R"({"id":11,"method":"GetConfigPath","args":{}})", 11, "调用格式错误：参数不是列表"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    client.SendText(c.text);
    json::value reply = client.NextReply();
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply.at("id"), c.id);
    EXPECT_EQ(reply.at("error"), json::value(c.error));
  }
  client.SendText(R"({"id":12,"method":"GetConfigPath","args":[]})");
  json::value reply = client.NextReply();
  ASSERT_TRUE(reply.is_object());
  EXPECT_EQ(reply.at("id"), 12);
  EXPECT_EQ(reply.at("result"), json::value((root() / "cfg" / "config.json").string()));
}

TEST_F(WebService, CallsInFlightPerConnectionAreCapped) {
  // Discovery against a listener that never answers: each RefreshTunnels
  // waits until the program closes.
  asio::io_context io;
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  SetEnv("LUNVAR_API_HOST", "127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
  config::Config cfg = config::Default();
  cfg.Token = "tok";
  ASSERT_TRUE(config::Save(root() / "cfg" / "config.json", cfg).ok());
  Start({.maxCallsInFlight = 2}, [](Timings& t) {
    t.discovery = 1h;
    t.webKeyless = 1h;
  });
  WebSocketClient client(service->Port(), service->Key());
  for (int id = 1; id <= 3; ++id) {
    client.SendText(R"({"id":)" + std::to_string(id) + R"(,"method":"RefreshTunnels","args":[]})");
  }
  json::value reply = client.NextReply();
  ASSERT_TRUE(reply.is_object()) << client.lastError;
  EXPECT_EQ(reply.at("id"), 3);
  EXPECT_EQ(reply.at("error"), json::value("调用过多，请稍后重试"));
}

// The real program with few descriptors: idle connections use them all up,
// accept fails with EMFILE, and once they are gone the interface serves again.
TEST_F(WebService, TheRealProgramServesAgainAfterRunningOutOfDescriptors) {
#ifdef LUNVAR_SANITIZED
  // UBSan checks a vtable by probing its memory through a pipe; with no
  // descriptor left that probe fails and it reports the first virtual call.
  GTEST_SKIP() << "the sanitizer runtime needs a free descriptor for its vptr check";
#endif
  const std::string config = (root() / "cfg" / "config.json").string();
  lunvar::test::Process desk(
      {"/bin/sh", "-c", "ulimit -n 32 && exec \"$0\" --headless --ui 127.0.0.1:0 --config \"$1\"",
       LUNVAR_DESK, config});
  std::smatch m;
  std::string out;
  ASSERT_TRUE(desk.WaitOutput([&](const std::string& o) {
    out = o;
    return std::regex_search(out, m,
                             std::regex("http://127\\.0\\.0\\.1:(\\d+)/\\?key=([0-9a-f]+)"));
  })) << desk.Output();
  const auto port = static_cast<uint16_t>(std::stoi(m[1]));
  const std::string key = m[2];
  {
    std::vector<std::unique_ptr<Idle>> idle;
    for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<Idle>(port));
    // The program has taken all it could and refused the rest for now.
    std::this_thread::sleep_for(300ms);
  }
  unsigned status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    status = GetStatus(port, "/?key=" + key);
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200u) << desk.Output();
  auto exit = desk.Stop(SIGTERM);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << desk.Output();
}

}  // namespace
}  // namespace lunvar::platform::web
