// lunvar-testproxy: a SOCKS5 or HTTP CONNECT proxy on loopback for the demo
// and for trying the client's proxy setting by hand.
//
//   lunvar-testproxy socks5|http [--port N] [--user U --password P]
//
// Prints the proxy's address and relays until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "proxy_server.hpp"

int main(int argc, char** argv) {
  using namespace lunvar::testproxy;
  if (argc < 2 || (std::strcmp(argv[1], "socks5") != 0 && std::strcmp(argv[1], "http") != 0)) {
    std::fprintf(stderr, "usage: %s socks5|http [--port N] [--user U --password P]\n", argv[0]);
    return 2;
  }
  Options o;
  o.kind = std::strcmp(argv[1], "socks5") == 0 ? Kind::Socks5 : Kind::HttpConnect;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--port") {
      o.port = static_cast<uint16_t>(std::stoi(value));
    } else if (name == "--user") {
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the proxy's thread starts
  auto proxy = ProxyServer::Start(o);
  if (!proxy) {
    std::fprintf(stderr, "%s\n", proxy.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", (*proxy)->url().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  std::printf("relayed %d connections; asked for:", (*proxy)->relayed());
  for (const auto& d : (*proxy)->destinations()) std::printf(" %s", d.c_str());
  std::printf("\n");
  return 0;
}
