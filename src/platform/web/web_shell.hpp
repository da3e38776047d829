// Headless mode: the same application without a window. With a web address
// the embedded interface is served over HTTP, and the bound methods and
// events over a WebSocket, to a browser that presents the access key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/app.hpp"

namespace lunvar::platform::web {

struct WebOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;         // 0: any free port
  bool allowRemote = false;  // a non-loopback address must be asked for explicitly
};

// Parses "HOST:PORT" (IPv6 in brackets) for --ui.
Result<WebOptions> ParseListen(const std::string& text, bool allowRemote);

// Whether a request may be served: the right key, a Host naming this server,
// and no foreign Origin. Pure, for tests.
struct RequestFacts {
  std::string key;     // from the query or the cookie
  std::string host;    // Host header
  std::string origin;  // Origin header, may be empty
};
bool Allowed(const RequestFacts& request, const std::string& accessKey,
             const std::vector<std::string>& allowedHosts);

// Runs the application headless until SIGINT or SIGTERM (or a quit request):
// startup, then shutdown as the window's close would. With `web`, prints the
// interface's address and serves it. Blocks.
Status RunHeadless(desktop::App& app, const std::optional<WebOptions>& web);

}  // namespace lunvar::platform::web
