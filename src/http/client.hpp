// The one HTTP client of the program: a blocking wrapper around libcurl used
// from worker threads (never from network threads) by tunnel discovery, the
// version check and the package download.
//
// Every request honours its CancelToken at once, also on a stalled transfer;
// proxies come from the environment (libcurl reads the lower-case
// http_proxy, https_proxy, all_proxy and no_proxy) unless the proxy setting
// names one; certificates are verified
// as usual, against the CA bundle named by SSL_CERT_FILE when that is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"

namespace lunvar::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The status line and headers of the final response.
struct Head {
  long status = 0;
  Headers headers;                  // in the order received, names as sent
  std::int64_t contentLength = -1;  // the declared body length; -1 when unknown
  std::string url;                  // the address that gave this response

  // The first header of that name (ignoring letter case), or empty.
  std::string Header(std::string_view name) const;
};

struct Response : Head {
  std::string body;  // empty when a sink took the body
};

enum class Redirects {
  Default,  // followed by libcurl, at most 10 in a row
  Off,      // a redirect response is the final response
  Policy,   // followed hop by hop after ClientOptions::redirectPolicy allowed it;
            // a 307 or 308 that would re-send a request body to another origin
            // is refused whatever the policy says
};

// Decides about one redirect before it is followed. `target` is absolute;
// `via` lists the addresses already requested, oldest first. An error refuses
// the redirect; Perform returns it wrapped in its request prefix.
using RedirectPolicy =
    std::function<Status(std::string_view target, const std::vector<std::string>& via)>;

// The checks every redirect policy of ours makes, in this order: fewer than
// 10 requests made so far; a target with scheme http or https, a host and no
// user information; never from https to http.
enum class RedirectFault { None, TooMany, BadTarget, Downgrade };
RedirectFault CheckRedirect(std::string_view target, const std::vector<std::string>& via);

struct ClientOptions {
  // The whole exchange: every hop, the headers and the body.
  std::optional<Duration> timeout;
  // Per request hop, from its start to the end of the response headers; the
  // body may then take as long as it flows. Meant for Off and Policy: with
  // Default redirects it covers only the first hop.
  std::optional<Duration> headerTimeout;
  // Once a hop's response headers are in, a body that brings fewer than
  // lowSpeedBytes within any lowSpeedTime fails with an ErrorKind::Timeout
  // error: a stalled transfer ends without waiting for a cancellation.
  std::optional<Duration> lowSpeedTime;
  std::size_t lowSpeedBytes = 1;
  Redirects redirects = Redirects::Default;
  RedirectPolicy redirectPolicy;
  // The proxy setting, asked at each request: "" leaves libcurl's
  // environment rule; otherwise every request goes through that proxy
  // (no_proxy does not apply), a socks5:// one resolving names remotely.
  std::function<std::string()> proxy;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent when not empty
  // Called once with the final response's head before the first body byte
  // (also when the body is empty). An error abandons the transfer and is
  // returned unchanged. A failure after a successful onHead happened while
  // the body was read.
  std::function<Status(const Head&)> onHead;
  // Takes the body block by block instead of Response::body. An error
  // abandons the transfer and is returned unchanged.
  std::function<Status(std::string_view block)> sink;
  // Largest in-memory body; 0 for no limit. A longer body abandons the
  // transfer with an error; a body of exactly this size is fine.
  std::size_t maxBody = 0;
};

// A set of transport settings. Perform keeps no state between calls, so one
// Client may be used by several threads at once.
class Client {
 public:
  Client() = default;
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  // Sends `request` and waits for the whole response. Transport errors read
  // `<Method> "<address>": <reason>` (the address without query or user
  // information, which may carry secrets); cancellation wraps Canceled() and
  // time-outs an ErrorKind::Timeout error, so Has() finds them.
  Result<Response> Perform(const Request& request, const CancelToken& cancel) const;

  const ClientOptions& options() const { return options_; }
  // A copy whose requests take their proxy from `proxy`.
  Client WithProxy(std::function<std::string()> proxy) const {
    ClientOptions o = options_;
    o.proxy = std::move(proxy);
    return Client(std::move(o));
  }

 private:
  ClientOptions options_;
};

// The management service's base address: "https://" followed by the
// environment's LUNVAR_API_HOST when set (tests and self-hosting), else the
// build's ApiHost.
std::string ApiBaseURL();

// Whether `url` is an address a request can be built for (libcurl's own parse).
bool ValidURL(const std::string& url);

// `url` without user information, query and fragment, for error texts.
std::string RedactURL(std::string_view url);

}  // namespace lunvar::http
