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
  // Connections that have not shown the key yet; more are closed at once.
  std::size_t maxKeyless = 32;
  // Messages not yet sent on one WebSocket; a connection past this is closed
  // (its reader is not reading).
  std::size_t maxQueuedBytes = 8u << 20;
  // Calls of one WebSocket still running; more are answered with an error.
  std::size_t maxCallsInFlight = 64;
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

// The web interface of a running application: serves from a thread of its
// own until Stopped. Durations come from the application's Timings.
class WebService {
 public:
  virtual ~WebService() = default;
  virtual std::string URL() const = 0;  // with the access key
  virtual uint16_t Port() const = 0;
  virtual std::string Key() const = 0;
  virtual desktop::Shell& shell() = 0;  // what the application addresses
  virtual void Stop() = 0;
  // Bytes waiting to be sent on all WebSocket connections.
  virtual std::size_t QueuedBytes() const = 0;
};
// `quit` is called when the application asks for a quit.
Result<std::unique_ptr<WebService>> StartWebService(desktop::App& app, const WebOptions& options,
                                                    std::function<void()> quit);

// What the web server serves the page: the bound methods and the file
// transfers. StartWebService above serves the application object itself; a
// window backend that shows the page in a browser serves its hooks.
class PageBackend {
 public:
  virtual ~PageBackend() = default;
  virtual void CallAsync(std::string method, boost::json::array args,
                         std::function<void(Result<boost::json::value>)> done) = 0;
  virtual std::string ExportConfigText() = 0;
  virtual Result<config::Config> ImportConfigData(const std::string& data) = 0;
  virtual Timings timings() const = 0;
};
// `page` must outlive the service.
Result<std::unique_ptr<WebService>> StartWebService(PageBackend& page, const WebOptions& options,
                                                    std::function<void()> quit);

// Runs the application headless until SIGINT or SIGTERM (or a quit request):
// startup, then shutdown as the window's close would. With `web`, prints the
// interface's address and serves it. Blocks.
Status RunHeadless(desktop::App& app, const std::optional<WebOptions>& web);

}  // namespace lunvar::platform::web
