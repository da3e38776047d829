// lunvar-devserver: the substitute peers as one command, for the demo.
//
//   lunvar-devserver demo --token T --env-file FILE
//       starts a sample web page and a UDP echo service on loopback, a tunnel
//       server with one account (a TCP tunnel to the page, a UDP tunnel to the
//       echo), and a management service whose discovery lists both tunnels;
//       writes the addresses to FILE as shell variables; runs until SIGINT/SIGTERM.
//   lunvar-devserver probe tcp HOST:PORT TEXT
//       sends an HTTP request for "/?say=TEXT" and prints what came back.
//   lunvar-devserver probe udp HOST:PORT TEXT
//       sends one datagram and prints the answer.
#include <signal.h>

#include <boost/asio.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "devserver/mgmt/mgmt_server.hpp"
#include "tunnel_server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using namespace lunvar;

namespace {

constexpr const char* kUsage =
    "usage: lunvar-devserver demo --token TOKEN --env-file FILE [--offer-update PACKAGE [--offer-mode auto|manual] [--offer-version V]]\n"
    "       lunvar-devserver probe tcp|udp HOST:PORT TEXT\n";

// Holds one mutex for all callers, so that lines logged from different threads do not mix, and
// ends with std::endl, whose flush shows each line at once even when the output is a pipe or a
// file.
void Log(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << "devserver: " << line << std::endl;
}

// The sample local services the demo's tunnels lead to.
class SampleServices {
 public:
  // Port 0 lets the system pick free ports, which webPort() and echoPort() read back. Both first
  // operations are queued before the thread starts, because io_context::run() returns at once when
  // it finds no work.
  SampleServices() : web_(io_, {asio::ip::make_address("127.0.0.1"), 0}), echo_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    AcceptWeb();
    ReceiveEcho();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The pending accept and receive would keep run() busy without end, so stop() has to come before
  // join(), and the thread must be gone before the members it uses are destroyed.
  ~SampleServices() {
    io_.stop();
    thread_.join();
  }
  uint16_t webPort() const { return web_.local_endpoint().port(); }
  uint16_t echoPort() const { return echo_.local_endpoint().port(); }

 private:
  // Each accepted connection queues the next accept, so one slow client does not hold up others.
  // An accept error ends this chain and the page then takes no further connections.
  void AcceptWeb() {
    web_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      // Socket and buffer are shared with the handlers below, since this function returns long
      // before the read or the write completes.
      auto socket = std::make_shared<tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*socket, *buf, "\r\n\r\n", [socket, buf](boost::system::error_code e, size_t) {
        if (e) return;
        std::string request((std::istreambuf_iterator<char>(buf.get())), {});
        // Only the request line is shown on the page, for example "GET /?say=hi HTTP/1.1". The
        // rest of the header is read but not used.
        std::string line = request.substr(0, request.find("\r\n"));
        std::string body = "<!doctype html><meta charset=utf-8><title>本地服务</title>"
                           "<h1>你好，这是本机上的示例网页服务</h1><p>请求: " + line + "</p>\n";
        auto reply = std::make_shared<std::string>(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // The handler does nothing but keep the socket and the reply alive until the write is
        // done. Dropping the last reference then closes the connection, as "Connection: close"
        // promised.
        asio::async_write(*socket, asio::buffer(*reply), [socket, reply](boost::system::error_code, size_t) {});
      });
      AcceptWeb();
    });
  }
  // Handles one datagram at a time: datagram_ and from_ are members reused by each round, so the
  // next receive is queued only after the answer went out. A failed send is ignored and the loop
  // goes on, while a failed receive ends it.
  void ReceiveEcho() {
    echo_.async_receive_from(asio::buffer(datagram_), from_, [this](boost::system::error_code ec, size_t n) {
      if (ec) return;
      std::string answer = "echo: " + std::string(datagram_.data(), n);
      boost::system::error_code ignored;
      echo_.send_to(asio::buffer(answer), from_, 0, ignored);
      ReceiveEcho();
    });
  }
  asio::io_context io_;
  tcp::acceptor web_;
  udp::socket echo_;
  std::array<char, 65536> datagram_{};
  udp::endpoint from_;
  std::thread thread_;
};

// Returns 0 when the expected answer came back, 1 when it did not or when an exception was thrown,
// and 2 for wrong usage, so a script can judge the tunnel by the exit code alone.
int Probe(const std::vector<std::string>& args) {
  if (args.size() != 3) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string& kind = args[0];
  const std::string& address = args[1];
  const std::string& text = args[2];
  const size_t colon = address.rfind(':');
  asio::io_context io;
  try {
    auto host = asio::ip::make_address(address.substr(0, colon));
    auto port = static_cast<uint16_t>(std::stoi(address.substr(colon + 1)));
    if (kind == "tcp") {
      tcp::socket s(io);
      s.connect({host, port});
      std::string request = "GET /?say=" + text + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
      std::cout << "sent (" << request.size() << " bytes): GET /?say=" << text << "\n";
      asio::write(s, asio::buffer(request));
      std::string reply;
      boost::system::error_code ec;
      // Reads until the peer closes, which the request asked for with "Connection: close". The end
      // of the stream arrives in ec as an error, so ec is not examined and the reply text decides
      // the result.
      asio::read(s, asio::dynamic_buffer(reply), ec);
      std::cout << "came back (" << reply.size() << " bytes):\n" << reply << "\n";
      return reply.find("200 OK") != std::string::npos ? 0 : 1;
    }
    if (kind == "udp") {
      udp::socket s(io, udp::v4());
      // Connecting a UDP socket sends nothing; it fixes the peer, so send() needs no address and
      // receive() takes datagrams from that peer only.
      s.connect({host, port});
      std::cout << "sent datagram: " << text << "\n";
      s.send(asio::buffer(text));
      std::array<char, 65536> buf;
      s.non_blocking(false);
      struct timeval tv{5, 0};
      ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      size_t n = s.receive(asio::buffer(buf));
      std::cout << "came back: " << std::string(buf.data(), n) << "\n";
      // Matches what SampleServices answers: for the text "hi" the datagram has to be exactly
      // "echo: hi".
      return std::string(buf.data(), n) == "echo: " + text ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "probe failed: " << e.what() << "\n";
    return 1;
  }
  std::cerr << kUsage;
  return 2;
}

int Demo(const std::vector<std::string>& args) {
  std::string token, envFile, offer, offerMode = "auto", offerVersion = "1.0.1";
  // Arguments are taken in pairs of name and value. An unknown name is skipped together with its
  // value, and a last name without a value is ignored; a missing token or file is caught after the
  // loop.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--token") token = args[i + 1];
    else if (args[i] == "--env-file") envFile = args[i + 1];
    else if (args[i] == "--offer-update") offer = args[i + 1];
    else if (args[i] == "--offer-mode") offerMode = args[i + 1];
    else if (args[i] == "--offer-version") offerVersion = args[i + 1];
  }
  if (token.empty() || envFile.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Has to run before any thread is started, because threads inherit the signal mask. Otherwise
  // SIGINT or SIGTERM could be delivered to a worker thread and end the process instead of
  // reaching sigwait() below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  SampleServices samples;
  devserver::Options options;
  options.log = Log;
  options.keepHistory = false;
  options.accounts = {{token,
                       {{0, samples.webPort(), "127.0.0.1", "示例网页", "tcp", "", ""},
                        {0, samples.echoPort(), "127.0.0.1", "UDP 回声", "udp", "", ""}},
                       {"欢迎使用演示服务器"}}};
  auto tunnels = devserver::TunnelServer::Start(std::move(options));
  if (!tunnels) {
    std::cerr << "lunvar-devserver: " << tunnels.error().text() << "\n";
    return 1;
  }
  // The entries are used by position below: 0 as the TCP tunnel to the page, 1 as the UDP tunnel
  // to the echo, the order in which the account lists them.
  const auto list = (*tunnels)->Tunnels(token);
  // The CA certificate goes beside the env file. For a bare name such as "demo.env" the parent
  // path is empty and the file lands in the current folder.
  const std::filesystem::path caFile = std::filesystem::path(envFile).parent_path() / "devserver-ca.pem";
  devserver::MgmtServer mgmt({.tls = true, .caCertFile = caFile});
  mgmt.SetDiscovery(devserver::DiscoveryReply(
      {{"TCP", static_cast<int>(list[0].RemotePort), "", "", "127.0.0.1:" + std::to_string(samples.webPort()), "demo", "示例网页"},
       {"UDP", static_cast<int>(list[1].RemotePort), "", "", "127.0.0.1:" + std::to_string(samples.echoPort()), "demo", "UDP 回声"}}));

  if (!offer.empty()) {
    // A newer version, served under the package's own file name with its
    // digest, for the platform of its type: an .exe installer is Windows'.
    const bool windows = std::filesystem::path(offer).extension() == ".exe";
    std::ifstream in(offer, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // The package is registered first because the version answer needs its URL. The digest is
    // taken from the same bytes that are served, so a client's check of the download agrees with
    // it.
    const std::string url =
        mgmt.AddPackage("/packages/" + std::filesystem::path(offer).filename().string(), bytes);
    mgmt.SetVersionAnswer(devserver::VersionReply(
        200, "ok", {{"lunvar_client_desk", windows ? "windows" : "linux", "amd64", offerVersion, offerMode, url,
          devserver::Sha256Hex(bytes)}}));
    Log("offering version " + offerVersion + " (" + offerMode + ") from " + url);
  }
  // Written only after the servers have started, since the ports are not known earlier and a
  // script reading the file may connect at once. It is closed before "ready" is logged, so the
  // buffered text is already handed over by then.
  std::ofstream env(envFile);
  env << "DEMO_SERVER=" << (*tunnels)->address() << "\n"
      << "DEMO_API_HOST=" << mgmt.Host() << "\n"
      << "DEMO_CA_FILE=" << caFile.string() << "\n"
      << "DEMO_TCP_PUBLIC=127.0.0.1:" << list[0].RemotePort << "\n"
      << "DEMO_UDP_PUBLIC=127.0.0.1:" << list[1].RemotePort << "\n"
      << "DEMO_WEB_LOCAL=127.0.0.1:" << samples.webPort() << "\n"
      << "DEMO_UDP_LOCAL=127.0.0.1:" << samples.echoPort() << "\n";
  env.close();
  Log("ready: tunnel server " + (*tunnels)->address() + ", management service " + mgmt.Host());
  int sig = 0;
  // Blocks the main thread until one of the two blocked signals arrives; the servers work on their
  // own threads meanwhile.
  sigwait(&stop, &sig);
  Log("stopping");
  (*tunnels)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << kUsage;
    return 2;
  }
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "demo") return Demo(args);
  if (command == "probe") return Probe(args);
  std::cerr << kUsage;
  // Asking for help prints the same usage text as an unknown command but counts as success.
  return command == "--help" || command == "-h" ? 0 : 2;
}
