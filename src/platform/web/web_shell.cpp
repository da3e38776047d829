#include "platform/web/web_shell.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "common/call_keys.hpp"
#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "common/utf8_path.hpp"
#include "config/json.hpp"
#include "desktop/assets.hpp"
#include "platform/files/files.hpp"

namespace lunvar::platform::web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

namespace {

std::string RandomKey() {
  unsigned char bytes[16];
  RAND_bytes(bytes, sizeof bytes);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool SameKey(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string CookieKey(std::string_view cookies) {
  constexpr std::string_view name = "lunvar_key=";
  for (size_t at = 0; at < cookies.size();) {
    size_t end = cookies.find(';', at);
    if (end == std::string_view::npos) end = cookies.size();
    std::string_view part = TrimSpace(cookies.substr(at, end - at));
    if (part.substr(0, name.size()) == name) return std::string(part.substr(name.size()));
    at = end + 1;
  }
  return {};
}

struct Target {
  std::string path;
  std::string key;
};

Target ParseTarget(std::string_view target) {
  Target t;
  auto url = boost::urls::parse_origin_form(target);
  if (!url) return {std::string(target.substr(0, target.find('?'))), ""};
  t.path = std::string(url->path());
  for (auto param : url->params()) {
    if (param.key == "key") t.key = param.value;
  }
  return t;
}

// The payload of an event: its one argument, or the list of several.
json::value Payload(const json::array& args) {
  if (args.size() == 1) return args[0];
  return args;
}

}  // namespace

bool Allowed(const RequestFacts& r, const std::string& accessKey,
             const std::vector<std::string>& allowedHosts) {
  if (!SameKey(r.key, accessKey)) return false;
  const bool hostOk = std::any_of(allowedHosts.begin(), allowedHosts.end(),
                                  [&](const std::string& h) { return EqualFold(h, r.host); });
  if (!hostOk) return false;
  return r.origin.empty() || EqualFold(r.origin, "http://" + r.host);
}

Result<WebOptions> ParseListen(const std::string& text, bool allowRemote) {
  auto split = SplitHostPort(text);
  if (!split) return Error("--ui 需要 地址:端口，例如 127.0.0.1:8765");
  WebOptions o;
  o.host = split->host.empty() ? "127.0.0.1" : split->host;
  o.allowRemote = allowRemote;
  unsigned long port = 0;
  for (char c : split->port) {
    if (c < '0' || c > '9' || (port = port * 10 + unsigned(c - '0')) > 65535) {
      return Error("--ui 的端口无效: " + split->port);
    }
  }
  if (split->port.empty()) return Error("--ui 的端口无效");
  o.port = static_cast<uint16_t>(port);
  boost::system::error_code ec;
  auto address = asio::ip::make_address(o.host, ec);
  if (ec) return Error("--ui 的地址无效: " + o.host);
  if (!address.is_loopback() && !allowRemote) {
    return Error("--ui 只接受本机回环地址；监听其他地址请另加 --ui-allow-remote");
  }
  return o;
}

// Per-connection limits and the server-wide count of unsent bytes.
// Hands work from threads outside the server to its loop while the server
// exists: a call that ends after the server has gone drops its reply.
class PostGate {
 public:
  explicit PostGate(asio::io_context& io) : io_(&io) {}
  void Post(std::function<void()> work) {
    std::lock_guard lock(mu_);
    if (io_ != nullptr) asio::post(*io_, std::move(work));
  }
  void Close() {
    std::lock_guard lock(mu_);
    io_ = nullptr;
  }

 private:
  std::mutex mu_;
  asio::io_context* io_;
};

struct SessionLimits {
  std::size_t maxQueuedBytes;
  std::size_t maxCallsInFlight;
  std::atomic<std::size_t>* queuedTotal;
  std::shared_ptr<PostGate> gate;  // how call replies come back to the server's loop
};

// One browser connection: JSON calls in, replies and events out.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(websocket::stream<beast::tcp_stream> ws, PageBackend& app, SessionLimits limits)
      : ws_(std::move(ws)), app_(app), limits_(limits) {}
  ~WsSession() {
    writing_ = false;  // nothing is in flight once the last owner has gone
    Release();
  }

  asio::awaitable<void> Run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(4u << 20);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    // Events queued during the handshake go out now, after the server's answer.
    accepted_ = true;
    if (!queue_.empty() && !closed_) {
      asio::co_spawn(ws_.get_executor(), Drain(shared_from_this()), asio::detached);
    }
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec) break;
      Handle(beast::buffers_to_string(buffer.data()));
    }
    Close();
  }

  // Queues a text frame; called on the server's thread. A reader that lets
  // the queue grow past its limit is cut off.
  void Send(std::string text) {
    if (closed_) return;
    if (queuedBytes_ + text.size() > limits_.maxQueuedBytes) {
      Close();
      return;
    }
    queuedBytes_ += text.size();
    *limits_.queuedTotal += text.size();
    queue_.push_back(std::move(text));
    // Frames wait for the handshake: before it the stream would write them
    // into (and, not yet knowing its role, masked like) the upgrade answer.
    if (queue_.size() == 1 && accepted_) {
      auto self = shared_from_this();
      asio::co_spawn(ws_.get_executor(), Drain(std::move(self)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> Drain(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty() && !self->closed_) {
      self->ws_.text(true);
      self->writing_ = true;
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->queue_.front()), use_tuple);
      self->writing_ = false;
      self->Drop(1);
      if (ec) self->Close();
    }
    if (self->closed_) self->Release();
  }

  // Forgets the first `count` queued messages.
  void Drop(std::size_t count) {
    for (; count > 0 && !queue_.empty(); --count) {
      queuedBytes_ -= queue_.front().size();
      *limits_.queuedTotal -= queue_.front().size();
      queue_.pop_front();
    }
  }

  // Ends the connection: the socket closes (a pending write ends with it) and
  // the queue's memory goes at once.
  void Close() {
    closed_ = true;
    Release();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Frees the queue; a message being written stays until its write has ended.
  void Release() {
    const std::size_t keep = writing_ && !queue_.empty() ? 1 : 0;
    while (queue_.size() > keep) {
      queuedBytes_ -= queue_.back().size();
      *limits_.queuedTotal -= queue_.back().size();
      queue_.pop_back();
    }
    // Its memory goes too, unless a write still reads the first message.
    if (queue_.empty()) std::deque<std::string>().swap(queue_);
  }

  void Reply(const json::value& id, Result<json::value> r) {
    json::object reply{{"id", id}};
    if (r) {
      reply["result"] = std::move(*r);
    } else {
      reply["error"] = r.error().text();
    }
    Send(json::serialize(reply));
  }

  void Handle(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec) {
      // The id may still be readable before the fault; then the call is answered.
      CallKeys keys = ReadCallKeys(text);
      if (keys.id) Reply(*keys.id, Error("调用格式错误：不是有效的 JSON"));
      return;
    }
    if (!v.is_object()) return;
    const auto& o = v.get_object();
    const json::value* id = o.if_contains("id");
    if (id == nullptr) return;
    const json::value* method = o.if_contains("method");
    const json::value* args = o.if_contains("args");
    if (method == nullptr || !method->is_string() || method->get_string().empty()) {
      Reply(*id, Error("调用格式错误：缺少方法名"));
      return;
    }
    if (args != nullptr && !args->is_array() && !args->is_null()) {
      Reply(*id, Error("调用格式错误：参数不是列表"));
      return;
    }
    if (inFlight_ >= limits_.maxCallsInFlight) {
      Reply(*id, Error("调用过多，请稍后重试"));
      return;
    }
    ++inFlight_;
    json::array list = (args != nullptr && args->is_array()) ? args->get_array() : json::array{};
    std::weak_ptr<WsSession> weak = shared_from_this();
    app_.CallAsync(std::string(method->get_string()), std::move(list),
                   [weak, gate = limits_.gate, id = *id](Result<json::value> r) {
                     gate->Post([weak, id, r = std::move(r)]() mutable {
                       if (auto self = weak.lock()) {
                         --self->inFlight_;
                         self->Reply(id, std::move(r));
                       }
                     });
                   });
  }

  websocket::stream<beast::tcp_stream> ws_;
  PageBackend& app_;
  SessionLimits limits_;
  std::deque<std::string> queue_;
  std::size_t queuedBytes_ = 0;
  std::size_t inFlight_ = 0;
  bool writing_ = false;
  bool accepted_ = false;
  bool closed_ = false;
};

// accept's errors come from the system: compared by value, as a condition
// comparison goes through the category machinery for nothing.
bool DescriptorsShort(const boost::system::error_code& ec) {
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

class WebServer : public desktop::Shell, public WebService {
 public:
  WebServer(PageBackend& app, const WebOptions& options, std::function<void()> quit,
            std::unique_ptr<PageBackend> owned = nullptr)
      : owned_(std::move(owned)),
        app_(app),
        timings_(app.timings()),
        options_(options),
        quit_(std::move(quit)) {}
  ~WebServer() override { Stop(); }

  Status Listen() {
    const WebOptions& o = options_;
    boost::system::error_code ec;
    tcp::endpoint ep(asio::ip::make_address(o.host, ec), o.port);
    if (ec) return Error("--ui 的地址无效: " + o.host);
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error("无法监听 " + JoinHostPort(o.host, std::to_string(o.port)) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
    host_ = JoinHostPort(o.host, std::to_string(port_));
    const std::string p = std::to_string(port_);
    hosts_ = {host_, "localhost:" + p, "127.0.0.1:" + p};
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    return {};
  }

  // WebService
  void Stop() override {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
    gate_->Close();
  }
  std::string URL() const override { return "http://" + host_ + "/?key=" + key_; }
  uint16_t Port() const override { return port_; }
  std::string Key() const override { return key_; }
  desktop::Shell& shell() override { return *this; }
  std::size_t QueuedBytes() const override { return queuedTotal_; }

  // Shell
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  void RequestQuit() override {
    if (quit_) quit_();
  }
  void Emit(const std::string& event, json::array args) override {
    std::string text = json::serialize(json::object{{"event", event}, {"payload", Payload(args)}});
    gate_->Post([this, text = std::move(text)] {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (auto s = it->lock()) {
          s->Send(text);
          ++it;
        } else {
          it = sessions_.erase(it);
        }
      }
    });
  }
  Result<std::string> SaveFileDialog(const desktop::FileDialog& d) override { return DownloadPath(d); }
  Result<std::string> OpenFileDialog(const desktop::FileDialog&) override {
    return Error("网页界面不能选择本机文件，请在桌面窗口中导入配置");
  }
  Status SetClipboard(const std::string&) override {
    return Error("网页界面无法访问本机剪贴板");
  }
  void OpenURL(const std::string& url) override { std::cout << "打开链接: " << url << std::endl; }

 private:
  // Headless exports land in the user's download folder under the default
  // name; never in a folder that other users may write to.
  static Result<std::string> DownloadPath(const desktop::FileDialog& d) {
    auto dir = files::ExportFolder();
    if (!dir) return dir.error();
    return (*dir / Utf8Path(d.defaultName)).string();
  }

  // The connections that have not shown the key yet, oldest first. Past the
  // limit the oldest is closed, so idle strangers cannot take every
  // descriptor and a newcomer with the key still gets in.
  class KeylessConnections {
   public:
    explicit KeylessConnections(std::size_t max) : max_(max) {}
    struct Ticket {
      beast::tcp_stream* stream = nullptr;
      std::list<Ticket*>::iterator at;
      bool listed = false;
    };
    void Enter(Ticket& t) {
      if (max_ == 0) return Close(t);
      if (list_.size() >= max_) {
        Ticket& oldest = *list_.front();
        Leave(oldest);
        Close(oldest);
      }
      t.at = list_.insert(list_.end(), &t);
      t.listed = true;
    }
    void Leave(Ticket& t) {
      if (!t.listed) return;
      list_.erase(t.at);
      t.listed = false;
    }

   private:
    static void Close(Ticket& t) {
      boost::system::error_code ignored;
      t.stream->socket().close(ignored);  // its pending read ends, and with it the connection
    }
    std::size_t max_;
    std::list<Ticket*> list_;
  };

  // Holds a connection's place among the keyless ones until it leaves.
  class KeylessPlace {
   public:
    KeylessPlace(KeylessConnections& all, beast::tcp_stream& stream) : all_(all) {
      ticket_.stream = &stream;
      all_.Enter(ticket_);
    }
    ~KeylessPlace() { Leave(); }
    KeylessPlace(const KeylessPlace&) = delete;
    KeylessPlace& operator=(const KeylessPlace&) = delete;
    void Leave() {
      all_.Leave(ticket_);
      left_ = true;
    }
    bool held() const { return !left_; }

   private:
    KeylessConnections& all_;
    KeylessConnections::Ticket ticket_;
    bool left_ = false;
  };

  // Keeps accepting whatever a single accept's error was; while descriptors
  // are short, it pauses briefly instead of spinning.
  asio::awaitable<void> Accept() {
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (!acceptor_.is_open()) co_return;  // Stop closed it
      if (ec) {
        if (DescriptorsShort(ec)) {
          pause.expires_after(timings_.webAcceptRetry);
          co_await pause.async_wait(use_tuple);
        }
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      beast::tcp_stream stream(std::move(socket));
      asio::co_spawn(io_, Serve(std::move(stream)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(beast::tcp_stream stream) {
    KeylessPlace keyless(keyless_, stream);
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(keyless.held() ? timings_.webKeyless : timings_.webIdle);
      auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
      if (ec == http::error::body_limit) {
        co_await Reply(stream, req, http::status::payload_too_large, "text/plain; charset=utf-8", "配置文件超过 1 MB");
        co_return;
      }
      if (ec) co_return;
      Target target = ParseTarget(req.target());
      RequestFacts facts{target.key.empty() ? CookieKey(req[http::field::cookie]) : target.key,
                         std::string(req[http::field::host]), std::string(req[http::field::origin])};
      const bool allowed = Allowed(facts, key_, hosts_);
      if (allowed) keyless.Leave();
      if (websocket::is_upgrade(req)) {
        if (!allowed || target.path != "/ws") {
          co_await Reply(stream, req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
          co_return;
        }
        stream.expires_never();
        auto session = std::make_shared<WsSession>(
            websocket::stream<beast::tcp_stream>(std::move(stream)), app_,
            SessionLimits{options_.maxQueuedBytes, options_.maxCallsInFlight, &queuedTotal_, gate_});
        sessions_.push_back(session);
        co_await session->Run(std::move(req));
        co_return;
      }
      if (!allowed) {
        co_await Reply(stream, req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
        co_return;
      }
      if (target.path == "/export" || target.path == "/import") {
        if (!co_await Transfer(stream, req, target.path)) co_return;
        if (!req.keep_alive()) co_return;
        continue;
      }
      const desktop::Asset* asset = req.method() == http::verb::get ? desktop::FindAsset(target.path) : nullptr;
      if (asset == nullptr) {
        if (!co_await Reply(stream, req, http::status::not_found, "text/plain; charset=utf-8", "not found")) co_return;
        continue;
      }
      if (!co_await Reply(stream, req, http::status::ok, asset->contentType, asset->body, !target.key.empty())) co_return;
      if (!req.keep_alive()) co_return;
    }
  }

  // The page's file transfers, for a browser that cannot use the core's file dialogs:
  // GET /export downloads the configuration export, POST /import takes a file (at most
  // 1 MiB, the desktop import's rules) and answers the preview configuration as JSON.
  asio::awaitable<bool> Transfer(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                                 const std::string& path) {
    constexpr std::string_view text = "text/plain; charset=utf-8";
    if (path == "/export") {
      if (req.method() != http::verb::get) {
        co_return co_await Reply(stream, req, http::status::method_not_allowed, text, "只接受 GET");
      }
      co_return co_await Reply(stream, req, http::status::ok, "application/json; charset=utf-8",
                               app_.ExportConfigText(), false, "lunvar-config.json");
    }
    if (req.method() != http::verb::post) {
      co_return co_await Reply(stream, req, http::status::method_not_allowed, text, "只接受 POST");
    }
    if (req.body().size() > desktop::App::MaxImportBytes) {
      co_return co_await Reply(stream, req, http::status::payload_too_large, text, "配置文件超过 1 MB");
    }
    auto imported = app_.ImportConfigData(req.body());
    if (!imported) co_return co_await Reply(stream, req, http::status::bad_request, text, imported.error().text());
    co_return co_await Reply(stream, req, http::status::ok, "application/json; charset=utf-8",
                             json::serialize(config::ToJSON(*imported)));
  }

  asio::awaitable<bool> Reply(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                              http::status status, std::string_view type, std::string_view body,
                              bool setCookie = false, std::string_view attachment = {}) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    if (!attachment.empty()) {
      res.set(http::field::content_disposition, "attachment; filename=\"" + std::string(attachment) + "\"");
    }
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    if (setCookie) {
      res.set(http::field::set_cookie, "lunvar_key=" + key_ + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.keep_alive(req.keep_alive() && status == http::status::ok);
    res.body() = std::string(body);
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, use_tuple);
    co_return !ec;
  }

  std::unique_ptr<PageBackend> owned_;  // the adapter of an application object
  PageBackend& app_;
  const Timings timings_;
  const WebOptions options_;
  std::function<void()> quit_;
  // Before the loop: the connections' frames, destroyed with it, still use them.
  KeylessConnections keyless_{options_.maxKeyless};  // server thread only
  std::atomic<std::size_t> queuedTotal_{0};
  asio::io_context io_;
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>(io_);
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  const std::string key_ = RandomKey();
  uint16_t port_ = 0;
  std::string host_;
  std::vector<std::string> hosts_;
  std::vector<std::weak_ptr<WsSession>> sessions_;
};

// Without a web interface: events go nowhere, nothing can be picked or shown.
class NullShell : public desktop::Shell {
 public:
  explicit NullShell(std::function<void()> quit) : quit_(std::move(quit)) {}
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  void RequestQuit() override { quit_(); }
  void Emit(const std::string&, json::array) override {}
  Result<std::string> SaveFileDialog(const desktop::FileDialog&) override { return Error("无界面模式没有窗口"); }
  Result<std::string> OpenFileDialog(const desktop::FileDialog&) override { return Error("无界面模式没有窗口"); }
  Status SetClipboard(const std::string&) override { return Error("无界面模式没有剪贴板"); }
  void OpenURL(const std::string&) override {}

 private:
  std::function<void()> quit_;
};

namespace {

// The application object as what the page is served.
class AppPage final : public PageBackend {
 public:
  explicit AppPage(desktop::App& app) : app_(app) {}
  void CallAsync(std::string method, json::array args,
                 std::function<void(Result<json::value>)> done) override {
    app_.CallAsync(std::move(method), std::move(args), std::move(done));
  }
  std::string ExportConfigText() override { return app_.ExportConfigText(); }
  Result<config::Config> ImportConfigData(const std::string& data) override {
    return app_.ImportConfigData(data);
  }
  Timings timings() const override { return app_.timings(); }

 private:
  desktop::App& app_;
};

Result<std::unique_ptr<WebService>> Listening(std::unique_ptr<WebServer> server) {
  if (Status s = server->Listen(); !s) return s.error();
  return std::unique_ptr<WebService>(std::move(server));
}

}  // namespace

Result<std::unique_ptr<WebService>> StartWebService(PageBackend& page, const WebOptions& options,
                                                    std::function<void()> quit) {
  return Listening(std::make_unique<WebServer>(page, options, std::move(quit)));
}

Result<std::unique_ptr<WebService>> StartWebService(desktop::App& app, const WebOptions& options,
                                                    std::function<void()> quit) {
  auto page = std::make_unique<AppPage>(app);
  PageBackend& ref = *page;
  return Listening(std::make_unique<WebServer>(ref, options, std::move(quit), std::move(page)));
}

Status RunHeadless(desktop::App& app, const std::optional<WebOptions>& web) {
  // SIGINT and SIGTERM, or a quit request, end the run.
  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  std::promise<void> quit;
  std::once_flag once;
  auto requestQuit = [&] { std::call_once(once, [&] { quit.set_value(); }); };
  set.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) requestQuit();
  });
  std::thread signalThread([&] { signals.run(); });

  std::unique_ptr<WebService> server;
  std::unique_ptr<NullShell> nullShell;
  desktop::Shell* shell = nullptr;
  if (web) {
    auto started = StartWebService(app, *web, requestQuit);
    if (!started) {
      signals.stop();
      signalThread.join();
      app.shutdown();
      return started.error();
    }
    server = std::move(*started);
    shell = &server->shell();
  } else {
    nullShell = std::make_unique<NullShell>(requestQuit);
    shell = nullShell.get();
  }
  app.startup(shell);
  // The address goes out once start-up is complete: what starts later (the
  // GLib pieces of the network watcher among them) cannot run short of
  // descriptors that visitors of the page already took.
  if (server) std::cout << "Lunvar 网页界面: " << server->URL() << std::endl;
  quit.get_future().wait();
  app.shutdown();
  if (server) server->Stop();
  signals.stop();
  signalThread.join();
  return {};
}

}  // namespace lunvar::platform::web
