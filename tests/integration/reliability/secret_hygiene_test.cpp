// The token's hygiene over a whole session of the real program: lunvar-desk
// in headless mode with its web interface, connected to lunvar-tunnel-server
// with the token, a visitor relayed, discovery and the version check answered
// by the substitute management service. The servers even echo the token back
// in texts the client logs. Afterwards the token's text is looked for
// everywhere it must never be: the program's output and log, the exported log
// and configuration, every file the program wrote, the command lines of the
// program and of anything it started, and every answer of the web interface
// to a request without the access key.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "loopback.hpp"
#include "devserver/mgmt/mgmt_server.hpp"
#include "platform/vault/vault.hpp"
#include "process.hpp"
#include "reliability.hpp"
#include "support/temp_home.hpp"

namespace lunvar::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Alphanumeric like an account token, and found nowhere by chance.
constexpr char kToken[] = "Hyg13neTok7Qz4Lw9Xv2";

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads time out instead of hanging the test.
void Limit(tcp::socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct Answer {
  unsigned status = 0;
  std::string text;  // the status line's reason, the headers and the body
};

Answer Get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {},
           bool upgrade = false) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  Limit(s);
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(s, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(s, buffer, res, ec);
  if (ec) return {0, "read failed: " + ec.message()};
  std::ostringstream text;
  text << res.base() << res.body();
  return {res.result_int(), text.str()};
}

// The web interface's bound methods over its WebSocket, with the key. Every
// message received is kept, events included.
class Interface {
 public:
  Interface(uint16_t port, const std::string& key) : ws_(io_) {
    tcp::socket& s = ws_.next_layer();
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    Limit(s);
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key);
  }
  json::value Call(const std::string& method) {
    const int id = ++next_;
    ws_.text(true);
    ws_.write(asio::buffer(json::serialize(json::object{{"id", id}, {"method", method}, {"args", json::array{}}})));
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      const std::string text = beast::buffers_to_string(b.data());
      received_.push_back(text);
      json::value v = json::parse(text);
      if (const auto* i = v.as_object().if_contains("id"); i != nullptr && i->as_int64() == id) return v;
    }
  }
  const std::vector<std::string>& received() const { return received_; }

 private:
  asio::io_context io_;
  beast::websocket::stream<tcp::socket> ws_;
  int next_ = 0;
  std::vector<std::string> received_;
};

// The process and all its descendants, from /proc.
std::set<pid_t> Family(pid_t root) {
  std::set<pid_t> family{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ReadFile(e.path() / "stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (family.contains(ppid) && family.insert(std::stoi(name)).second) grew = true;
    }
  }
  return family;
}

class SecretHygiene : public TempHome {
 protected:
  // Where the token may be found only when something leaked.
  void ExpectNoToken(const std::string& where, const std::string& text) {
    ++scanned_;
    EXPECT_EQ(text.find(kToken), std::string::npos) << "the token is in " << where << ":\n" << text.substr(0, 4000);
  }
  int scanned_ = 0;
};

TEST_F(SecretHygiene, TheTokenNeverLeavesWhereItBelongs) {
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY", "no_proxy"}) {
    SetEnv(v, std::nullopt);
  }
  const fs::path fixture = root() / "fixture";  // the test's own files, which hold the token
  fs::create_directories(fixture);
  const fs::path downloads = home() / "Downloads";

  // The local service, the tunnel server and the management service.
  LocalTcp echo(LocalTcp::Mode::Echo);
  const uint16_t serverPort = FreePort(), publicPort = FreePort();
  {
    std::ofstream f(fixture / "tunnel.json");
    f << json::serialize(json::object{
        {"listen", "127.0.0.1:" + std::to_string(serverPort)},
        {"accounts", json::array{json::object{
                         {"token", kToken},
                         {"remoteResult", json::array{std::string("欢迎，令牌 ") + kToken}},
                         {"tunnels", json::array{"tcp:" + std::to_string(publicPort) + "=127.0.0.1:" +
                                                 std::to_string(echo.port())}}}}}});
  }
  Process tunnelServer({LUNVAR_TUNNEL_SERVER, "--config", (fixture / "tunnel.json").string()});
  ASSERT_TRUE(Eventually([&] { return Accepts(serverPort); })) << tunnelServer.Output();
  ASSERT_FALSE(tunnelServer.Wait(std::chrono::milliseconds(0))) << "the tunnel server ended:\n" << tunnelServer.Output();

  devserver::MgmtServer mgmt({.tls = true, .caCertFile = fixture / "ca.pem"});
  mgmt.SetDiscovery(kToken, devserver::DiscoveryReply({{"tcp", publicPort, "", "", "127.0.0.1:" + std::to_string(echo.port()), "dev", "echo"}}));
  mgmt.SetVersionAnswer(devserver::VersionReply(401, std::string("令牌 ") + kToken + " 无效", {}));

  // The configuration as the program itself would have saved it.
  const fs::path configPath = configHome() / "LunvarDesk" / "config.json";
  config::Config cfg = config::Default();
  cfg.Token = kToken;
  cfg.Servers = {{"dev", "开发服务器", "127.0.0.1:" + std::to_string(serverPort)}};
  cfg.AutoConnect = {"dev"};
  ASSERT_TRUE(config::Save(configPath, cfg).ok());

  Process desk({LUNVAR_DESK, "--headless", "--ui", "127.0.0.1:0", "--config", configPath.string()},
               {{"LUNVAR_API_HOST", mgmt.Host()},
                {"SSL_CERT_FILE", (fixture / "ca.pem").string()},
                {"XDG_DOWNLOAD_DIR", downloads.string()}});
  std::smatch url;
  const std::regex urlPattern("http://127\\.0\\.0\\.1:([0-9]+)/\\?key=([0-9a-f]+)");
  ASSERT_TRUE(desk.WaitOutput([&](const std::string& o) { return std::regex_search(o, url, urlPattern); }))
      << desk.Output();
  const uint16_t uiPort = uint16_t(std::stoi(url[1]));
  const std::string key = url[2];

  // Online, a visitor relayed, discovery done and the version check answered.
  ASSERT_TRUE(desk.WaitOutput("TLS 认证成功，隧道已就绪")) << desk.Output();
  {
    TcpVisitor visitor(publicPort);
    ASSERT_TRUE(visitor.Echo("a visitor's bytes")) << desk.Output();
  }
  ASSERT_TRUE(desk.WaitOutput("隧道发现完成")) << desk.Output();
  ASSERT_TRUE(desk.WaitOutput("checkVersion 接口返回 401")) << desk.Output();
  ASSERT_TRUE(desk.WaitOutput("[TOKEN]")) << "the servers' echoes of the token were not logged";
  ASSERT_EQ(mgmt.RequestsTo(devserver::DiscoveryPath).at(0).Query("token"), kToken);

  // The log, the exports and the snapshot, through the interface's own calls.
  {
    Interface ui(uiPort, key);
    const json::value snapshot = ui.Call("GetSnapshot");
    const json::value& logs = snapshot.at("result").at("logs");
    ASSERT_GE(logs.as_array().size(), 4u);
    ExpectNoToken("the snapshot", json::serialize(snapshot));
    const json::value logFile = ui.Call("ExportLogs");
    const json::value configFile = ui.Call("ExportConfig");
    ASSERT_TRUE(logFile.as_object().contains("result")) << json::serialize(logFile);
    ASSERT_TRUE(configFile.as_object().contains("result")) << json::serialize(configFile);
    const std::string exportedLog = ReadFile(std::string(logFile.at("result").as_string()));
    EXPECT_NE(exportedLog.find("[TOKEN]"), std::string::npos) << exportedLog;
    ExpectNoToken("the exported log", exportedLog);
    ExpectNoToken("the exported configuration", ReadFile(std::string(configFile.at("result").as_string())));
    for (const auto& m : ui.received()) {
      if (m.find("\"event\":\"snapshot\"") != std::string::npos) ExpectNoToken("a snapshot event", m);
    }
  }

  // The web interface without the key, with a wrong one, from a foreign page
  // or under a foreign host name: refused, and nothing of the token.
  const Answer index = Get(uiPort, "/?key=" + key);
  ASSERT_EQ(index.status, 200u);
  ExpectNoToken("the interface's page", index.text);
  std::set<std::string> assets;
  const std::regex assetPattern("/assets/[A-Za-z0-9_.-]+");
  for (std::sregex_iterator it(index.text.begin(), index.text.end(), assetPattern), end; it != end; ++it) {
    assets.insert(it->str());
  }
  ASSERT_FALSE(assets.empty()) << index.text;
  struct Request {
    std::string what, target;
    std::map<std::string, std::string> headers;
    bool upgrade = false;
  };
  std::vector<Request> refused = {
      {"GET / without the key", "/"},
      {"GET / with a wrong key", "/?key=0123456789abcdef0123456789abcdef"},
      {"GET / with the key under a foreign Host", "/?key=" + key, {{"Host", "evil.example"}}},
      {"a WebSocket upgrade without the key", "/ws", {}, true},
      {"a WebSocket upgrade with the key from a foreign Origin", "/ws?key=" + key, {{"Origin", "http://evil.example"}}, true},
      {"a WebSocket upgrade with a foreign Host", "/ws?key=" + key, {{"Host", "evil.example:80"}}, true},
  };
  for (const auto& a : assets) {
    refused.push_back({"GET " + a + " without the key", a});
    const Answer served = Get(uiPort, a + "?key=" + key);
    EXPECT_EQ(served.status, 200u) << a;
    ExpectNoToken(a, served.text);
  }
  for (const auto& r : refused) {
    const Answer answer = Get(uiPort, r.target, r.headers, r.upgrade);
    EXPECT_EQ(answer.status, 403u) << r.what << ":\n" << answer.text;
    ExpectNoToken(r.what, answer.text);
  }

  // The command lines of the program and of everything it started.
  const std::set<pid_t> family = Family(desk.pid());
  for (pid_t p : family) {
    std::string cmdline = ReadFile("/proc/" + std::to_string(p) + "/cmdline");
    ExpectNoToken("the command line of process " + std::to_string(p), cmdline);
  }
  RecordProperty("processes", int(family.size()));

  // After a normal end: the whole output, and every file the program wrote.
  const auto status = desk.Stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "no end after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ExpectNoToken("the program's output", desk.Output());
  int files = 0;
  for (const fs::path& dir : {home(), configHome(), dataHome()}) {
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (!e.is_regular_file()) continue;
      ++files;
      ExpectNoToken(e.path().string(), ReadFile(e.path()));
    }
  }
  EXPECT_GE(files, 4) << "configuration, key, and the two exports";
  EXPECT_NE(ReadFile(configPath).find(platform::vault::kPrefix), std::string::npos);
  RecordProperty("scanned", scanned_);
}

}  // namespace
}  // namespace lunvar::test
