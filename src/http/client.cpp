/*
 * Performs HTTP requests with libcurl's multi interface, so that one thread can wait on a transfer
 * and still react to cancellation and several time limits. Perform builds a Hop for each address;
 * libcurl calls the Hop's static callbacks, which collect headers, hand the head to onHead and
 * pass the body to a sink or a buffer. Under the Policy setting a redirect ends its hop, and
 * Perform resolves the target, asks the policy and loops with adjusted method, body and headers.
 * The callbacks leave flags on the Hop that tell Perform why a transfer was stopped.
 */
#include "http/client.hpp"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include "common/build_settings.hpp"

namespace lunvar::http {
namespace {

using Clock = std::chrono::steady_clock;
constexpr long MaxDefaultRedirects = 10;
// The longest single wait; a cancellation wakes the wait at once anyway.
constexpr std::chrono::milliseconds MaxPoll{1000};

// call_once makes concurrent first requests wait until libcurl is initialised.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters alone, so the result does not depend on the locale.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// "GET" -> "Get", the form request errors start with.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) op[i] = Lower(op[i]);
  return op;
}

// The URL is redacted so that user info and the query stay out of error texts and of logs made
// from them.
std::string Prefix(std::string_view method, std::string_view url) {
  return OpName(method) + " \"" + RedactURL(url) + "\": ";
}

// Keeps the port and drops user info. Two URLs that differ just in the port therefore count as
// different hosts when Perform decides about credentials.
std::string HostOf(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  for (char& c : host) c = Lower(c);
  return host;
}

// scheme://host:port, with the scheme's default port filled in; empty when
// `url` is not absolute.
std::string OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string scheme(parsed->scheme());
  for (char& c : scheme) c = Lower(c);
  std::string host(parsed->encoded_host());
  for (char& c : host) c = Lower(c);
  std::string port(parsed->port());
  // An https URL without a port and the same one with port 443 give equal origins, so spelling out
  // the default does not look like a change.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

// Other 3xx answers, such as 304, go to the caller as ordinary responses.
bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request and its response; with Redirects::Policy each redirect is a new hop.
struct Hop {
  // Holds references to the request and options, which must outlive it. libcurl is given this
  // object's address for its callbacks, so it must not be copied or moved.
  Hop(CURLM* multi, const Request& request, const ClientOptions& options)
      : multi(multi), request(request), options(options), easy(curl_easy_init()) {}
  ~Hop() {
    // libcurl wants a handle taken out of the multi handle before it is cleaned up. The header
    // list, as a member, is freed after this body, when the handle no longer uses it.
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Hop(const Hop&) = delete;
  Hop& operator=(const Hop&) = delete;

  CURLM* multi;
  const Request& request;
  const ClientOptions& options;
  CURL* easy;
  bool added = false;
  std::unique_ptr<curl_slist, ListCleanup> headerList;

  Head head;
  bool headersDone = false;    // the headers of a final (non-1xx) response are in
  bool redirect = false;       // Policy: this response is a redirect for the policy
  bool headDelivered = false;  // onHead has run
  // This and tooLarge record why a callback stopped the transfer; libcurl itself reports just a
  // write error.
  std::optional<Error> callbackError;
  bool tooLarge = false;
  std::size_t received = 0;  // body bytes so far
  std::string body;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  void FillHead() {
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    // -1 stands for an unknown length, as with a chunked body.
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    head.contentLength = length;
    char* effective = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head.url = effective;
    }
  }

  // Hands the head to onHead once; false when onHead refused it.
  bool Deliver() {
    if (headDelivered) return true;
    headDelivered = true;
    FillHead();
    if (!request.onHead) return true;
    // An exception must not pass through libcurl's C frames, so it is turned into an error here
    // and returned by Perform.
    try {
      Status s = request.onHead(head);
      if (!s) callbackError = s.error();
    } catch (const std::exception& e) {
      callbackError = Error(e.what());
    }
    return !callbackError;
  }

  // Receives one header line per call. Returning the full length lets the transfer go on, even for
  // lines that are ignored.
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t len = size * count;
    if (hop->headDelivered) return len;  // trailers of a chunked body
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {  // a new response (after 1xx or a followed redirect)
      hop->head.headers.clear();
      hop->headersDone = false;
      return len;
    }
    line = Trim(line);
    if (line.empty()) {
      long status = 0;
      curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
      // The empty line ending a 1xx block does not count, so the header timeout keeps running
      // until the final response's headers are in.
      if (status >= 200) {
        hop->headersDone = true;
        // A redirect status without a Location has nowhere to go and is delivered as a normal
        // response.
        hop->redirect = hop->options.redirects == Redirects::Policy && IsFollowedRedirect(status) &&
                        !hop->head.Header("Location").empty();
      }
      return len;
    }
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      hop->head.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
    }
    return len;
  }

  // Returning less than was offered makes libcurl abort the transfer. The first block triggers
  // Deliver, so onHead can refuse a response before its body is passed on.
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* hop = static_cast<Hop*>(user);
    const std::size_t len = size * count;
    if (hop->redirect) return 0;  // the policy decides first; the redirect's body is not wanted
    if (!hop->Deliver()) return 0;
    hop->received += len;
    std::string_view block(data, len);
    if (hop->request.sink) {
      try {
        Status s = hop->request.sink(block);
        if (!s) hop->callbackError = s.error();
      } catch (const std::exception& e) {
        hop->callbackError = Error(e.what());
      }
      return hop->callbackError ? 0 : len;
    }
    // Tested before appending, so the buffer does not exceed maxBody: with a limit of 10 and 8
    // bytes held, a block of 3 is refused whole. Zero means no limit, and a sink is not limited
    // here.
    if (hop->request.maxBody != 0 && hop->body.size() + len > hop->request.maxBody) {
      hop->tooLarge = true;
      return 0;
    }
    hop->body.append(block);
    return len;
  }

  // The payload must stay alive and unchanged until the transfer ends, because libcurl keeps the
  // pointer given as POSTFIELDS; the URL and proxy strings are copied.
  Status Setup(const std::string& url, const std::string& method, const std::string& payload,
               const Headers& headers) {
    if (easy == nullptr) return Error("curl_easy_init failed");
    // Keeps libcurl from using signals for timeouts, which would not suit a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION,
                     options.redirects == Redirects::Default ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, MaxDefaultRedirects);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    std::string proxy = options.proxy ? options.proxy() : std::string();
    if (!proxy.empty()) {
      // socks5 means the proxy resolves the names, as it does for the tunnel.
      if (EqualFold(std::string_view(proxy).substr(0, 9), "socks5://")) {
        proxy = "socks5h://" + proxy.substr(9);
      }
      curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
      // An empty list overrides the no_proxy environment variable, so the chosen proxy serves
      // every host.
      curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
    }
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') {
      curl_easy_setopt(easy, CURLOPT_CAINFO, ca);
    }
#ifdef _WIN32
    // Trust on Windows is the system's certificate store (no CA bundle file there).
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

    if (method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && payload.empty()) {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
      // Also reached by a GET with a body and by methods such as PUT, whose name is then set as a
      // custom request. The explicit size lets a body contain zero bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_slist* list = nullptr;
    auto append = [&list](const std::string& line) {
      // On failure the old list is left intact, so it can still be freed.
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) return false;
      list = next;
      return true;
    };
    bool ok = true;
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's form of a header with an empty value.
      ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (!payload.empty()) ok = ok && append("Expect:");  // no 100-continue round trip
    // Ownership is taken before the result is tested, so a partly built list is freed on the error
    // path too.
    headerList.reset(list);
    if (!ok) return Error("curl_slist_append failed");
    if (list != nullptr) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      return Error(curl_multi_strerror(mc));
    }
    // Set after the handle was added, so the destructor does not remove one that never was.
    added = true;
    return {};
  }

  std::string TransportText(CURLcode rc) const {
    // The buffer holds libcurl's detailed text when there is one; the generic text for the code is
    // the fallback.
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(rc));
  }
};

// The low-speed rule of one hop: windows of lowSpeedTime from the end of the
// headers, each of which must bring lowSpeedBytes.
class LowSpeed {
 public:
  explicit LowSpeed(const ClientOptions& options) : options_(options) {}

  // False when the window that ended by `now` brought too little.
  bool Check(Clock::time_point now, std::size_t received) {
    if (!options_.lowSpeedTime) return true;
    // The first call only opens a window. With a 10 s window, a minimum of 1000 bytes and 5000
    // received at its start, 5600 at its end fails, while 6000 passes and opens the next window.
    if (!started_) {
      started_ = true;
      start_ = now;
      base_ = received;
      return true;
    }
    if (now - start_ < *options_.lowSpeedTime) return true;
    if (received - base_ < options_.lowSpeedBytes) return false;
    start_ = now;
    base_ = received;
    return true;
  }
  std::optional<Clock::time_point> WindowEnd() const {
    // A window is started only if lowSpeedTime is set, which makes the dereference below valid.
    if (!started_) return std::nullopt;
    return start_ + *options_.lowSpeedTime;
  }
  std::string WindowText() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*options_.lowSpeedTime);
    return std::to_string(ms.count()) + " ms";
  }

 private:
  const ClientOptions& options_;
  bool started_ = false;
  Clock::time_point start_{};
  std::size_t base_ = 0;
};

// The absolute address of `location` relative to `base`.
std::optional<std::string> Resolve(std::string_view base, std::string_view location) {
  auto baseURL = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!baseURL || !ref) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*baseURL, *ref, target)) return std::nullopt;
  // A fragment is not part of a request. A base path of /x/y with the location ../z#top gives the
  // path /z.
  target.remove_fragment();
  return std::string(target.buffer());
}

// A line break in a name or value would end the header early and begin another, and a zero byte
// would cut it short, since libcurl takes C strings.
bool ValidHeader(const std::pair<std::string, std::string>& h) {
  auto bad = [](char c) { return c == '\r' || c == '\n' || c == '\0'; };
  return !h.first.empty() && std::none_of(h.first.begin(), h.first.end(), bad) &&
         h.first.find(':') == std::string::npos &&
         std::none_of(h.second.begin(), h.second.end(), bad);
}

}  // namespace

// Names match without regard to case and the first of several equal names wins. A missing header
// and an empty one both give an empty string.
std::string Head::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFold(n, name)) return v;
  }
  return {};
}

std::string RedactURL(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t hostStart = scheme + 3;
  std::size_t pathStart = url.find('/', hostStart);
  // Without a path, pathStart is npos; the difference is still far larger than the string, and
  // substr cuts it to the end.
  std::string_view authority = url.substr(hostStart, pathStart - hostStart);
  // The last @ is taken, so user info that itself contains one is removed whole.
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, hostStart));
  out += authority.substr(at + 1);
  if (pathStart != std::string_view::npos) out += url.substr(pathStart);
  return out;
}

bool ValidURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  // With no flags set, a URL without a scheme is rejected instead of having one guessed.
  return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

// via holds the addresses already requested, oldest first, so its last entry is the one that sent
// the redirect. Ten entries give TooMany before the target is looked at.
RedirectFault CheckRedirect(std::string_view target, const std::vector<std::string>& via) {
  if (via.size() >= static_cast<std::size_t>(MaxDefaultRedirects)) return RedirectFault::TooMany;
  auto next = boost::urls::parse_uri(target);
  if (!next) return RedirectFault::BadTarget;
  const auto scheme = next->scheme_id();
  if ((scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) ||
      !next->has_authority() || next->encoded_host().empty() || next->has_userinfo()) {
    return RedirectFault::BadTarget;
  }
  if (!via.empty()) {
    auto last = boost::urls::parse_uri(via.back());
    // Leaving https for http is refused; the step from http to https is allowed.
    if (last && last->scheme_id() == boost::urls::scheme::https &&
        scheme == boost::urls::scheme::http) {
      return RedirectFault::Downgrade;
    }
  }
  return RedirectFault::None;
}

std::string ApiBaseURL() {
  const char* host = std::getenv("LUNVAR_API_HOST");
  // An environment variable that is set but empty counts as unset. The scheme is https in either
  // case.
  return "https://" +
         std::string(host != nullptr && *host != '\0' ? std::string_view(host) : build::ApiHost);
}

Result<Response> Client::Perform(const Request& request, const CancelToken& cancel) const {
  GlobalInit();
  const ClientOptions& opts = options_;
  for (const auto& h : request.headers) {
    if (!ValidHeader(h)) {
      return Error::Wrap(Prefix(request.method, request.url), Error("invalid header field"));
    }
  }

  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!multi) return Error("curl_multi_init failed");
  CURLM* m = multi.get();
  // Wakes the poll below from the cancelling thread; dropped before the multi handle.
  CancelRegistration wake = cancel.OnCancel([m] { curl_multi_wakeup(m); });

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  // One deadline covers the whole chain of redirects, while the header timeout and the low-speed
  // windows start afresh with each hop.
  if (opts.timeout) deadline = start + *opts.timeout;

  std::string url = request.url;
  std::string method = request.method;
  std::string payload = request.body;
  Headers headers = request.headers;
  std::vector<std::string> via;

  for (;;) {
    const std::string prefix = Prefix(method, url);
    Hop hop(m, request, opts);
    if (Status s = hop.Setup(url, method, payload, headers); !s)
      return Error::Wrap(prefix, s.error());

    std::optional<Clock::time_point> headerDeadline;
    if (opts.headerTimeout) headerDeadline = Clock::now() + *opts.headerTimeout;
    LowSpeed lowSpeed(opts);

    CURLcode rc = CURLE_OK;
    for (bool done = false; !done;) {
      // Tested on each pass, so a poll woken by the cancellation callback leads straight here.
      if (cancel.Cancelled()) return Error::Wrap(prefix, Canceled());
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
        return Error::Wrap(prefix, Error(curl_multi_strerror(mc)));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == hop.easy) {
          rc = msg->data.result;
          done = true;
        }
      }
      // Completion is handled before the time limits, so a transfer that has just finished is not
      // reported as timed out.
      if (done) break;
      const auto now = Clock::now();
      if (deadline && now >= *deadline) return Error::Wrap(prefix, TimedOut());
      if (headerDeadline && !hop.headersDone && now >= *headerDeadline) {
        return Error::Wrap(prefix, Error("timeout awaiting response headers", ErrorKind::Timeout));
      }
      if (hop.headersDone && !lowSpeed.Check(now, hop.received)) {
        return Error::Wrap(
            prefix, Error("transfer too slow: less than " + std::to_string(opts.lowSpeedBytes) +
                              " bytes in " + lowSpeed.WindowText(),
                          ErrorKind::Timeout));
      }
      // Sleeps until the nearest limit that still applies, at most MaxPoll; network activity ends
      // the poll sooner.
      Duration wait = MaxPoll;
      if (auto end = lowSpeed.WindowEnd()) wait = std::min(wait, Duration(*end - now));
      if (deadline) wait = std::min(wait, Duration(*deadline - now));
      if (headerDeadline && !hop.headersDone)
        wait = std::min(wait, Duration(*headerDeadline - now));
      // Rounding up avoids a string of zero-length polls just before a limit: 0.4 ms left becomes
      // 1 ms. The lower bound of 1 also covers a limit already passed.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
      curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<decltype(ms)>(ms, 1)), nullptr);
    }

    // The recorded reasons come before rc, because a callback that stops the transfer makes rc a
    // mere write error. The same holds for a redirect whose body was turned away.
    if (hop.callbackError) return *hop.callbackError;
    if (hop.tooLarge) {
      return Error::Wrap(
          prefix, Error("response body larger than " + std::to_string(request.maxBody) + " bytes"));
    }
    if (hop.redirect) {
      std::optional<std::string> resolved = Resolve(url, hop.head.Header("Location"));
      if (!resolved) return Error::Wrap(prefix, Error("invalid redirect location"));
      std::string target = std::move(*resolved);
      // Added before the policy is asked, so the policy sees the redirecting address as the last
      // entry.
      via.push_back(url);
      Status allowed;
      if (opts.redirectPolicy) {
        allowed = opts.redirectPolicy(target, via);
      } else if (via.size() >= static_cast<std::size_t>(MaxDefaultRedirects)) {
        allowed = Error("stopped after 10 redirects");
      }
      if (!allowed) return Error::Wrap(Prefix(method, target), allowed.error());
      // As browsers do: 301, 302 and 303 turn a request with a body into a GET.
      long status = 0;
      // The head has not been filled in for a redirect, so the status is read from the handle.
      curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
      const bool keepsBody = status == 307 || status == 308;
      if (!keepsBody && method != "GET" && method != "HEAD") {
        method = "GET";
        payload.clear();
      }
      // A body (it may carry a secret) is only ever sent again to its own origin.
      if (keepsBody && !payload.empty() && OriginOf(target) != OriginOf(url)) {
        return Error::Wrap(Prefix(method, target),
                           Error("refusing to send the request body to another origin"));
      }
      // Credentials never travel to another host.
      if (HostOf(target) != HostOf(url)) {
        // Removed from the loop's own copy, so they stay gone for later hops, even one that leads
        // back to the first host.
        std::erase_if(headers, [](const auto& h) {
          return EqualFold(h.first, "Authorization") || EqualFold(h.first, "Cookie");
        });
      }
      url = std::move(target);
      continue;
    }
    if (rc != CURLE_OK) return Error::Wrap(prefix, Error(hop.TransportText(rc)));
    // A response without a body, such as one to HEAD, has not reached OnBody, so onHead runs here;
    // otherwise this does nothing.
    if (!hop.Deliver()) return *hop.callbackError;
    Response response;
    static_cast<Head&>(response) = std::move(hop.head);
    response.body = std::move(hop.body);
    return response;
  }
}

}  // namespace lunvar::http
