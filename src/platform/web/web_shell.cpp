#include "platform/web/web_shell.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <thread>

#include "common/hostport.hpp"
#include "common/strings.hpp"
#include "common/utf8_path.hpp"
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

class WebServer;

// One browser connection: JSON calls in, replies and events out.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(websocket::stream<beast::tcp_stream> ws, desktop::App& app)
      : ws_(std::move(ws)), app_(app) {}

  asio::awaitable<void> Run(http::request<http::string_body> req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(4u << 20);
    auto [ec] = co_await ws_.async_accept(req, use_tuple);
    if (ec) co_return;
    for (;;) {
      beast::flat_buffer buffer;
      auto [rec, n] = co_await ws_.async_read(buffer, use_tuple);
      if (rec) break;
      Handle(beast::buffers_to_string(buffer.data()));
    }
    closed_ = true;
  }

  // Queues a text frame; called on the server's thread.
  void Send(std::string text) {
    if (closed_) return;
    queue_.push_back(std::move(text));
    if (queue_.size() == 1) {
      auto self = shared_from_this();
      asio::co_spawn(ws_.get_executor(), Drain(std::move(self)), asio::detached);
    }
  }

 private:
  static asio::awaitable<void> Drain(std::shared_ptr<WsSession> self) {
    while (!self->queue_.empty() && !self->closed_) {
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(self->queue_.front()), use_tuple);
      if (ec) {
        self->closed_ = true;
        self->queue_.clear();
        co_return;
      }
      self->queue_.pop_front();
    }
  }

  void Handle(const std::string& text) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    if (ec || !v.is_object()) return;
    const auto& o = v.get_object();
    const json::value* id = o.if_contains("id");
    const json::value* method = o.if_contains("method");
    const json::value* args = o.if_contains("args");
    if (id == nullptr || method == nullptr || !method->is_string()) return;
    json::array list = (args != nullptr && args->is_array()) ? args->get_array() : json::array{};
    auto ex = ws_.get_executor();
    std::weak_ptr<WsSession> weak = shared_from_this();
    app_.CallAsync(std::string(method->get_string()), std::move(list),
                   [weak, ex, id = *id](Result<json::value> r) {
                     json::object reply{{"id", id}};
                     if (r) {
                       reply["result"] = std::move(*r);
                     } else {
                       reply["error"] = r.error().text();
                     }
                     asio::post(ex, [weak, text = json::serialize(reply)]() mutable {
                       if (auto self = weak.lock()) self->Send(std::move(text));
                     });
                   });
  }

  websocket::stream<beast::tcp_stream> ws_;
  desktop::App& app_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

class WebServer : public desktop::Shell {
 public:
  WebServer(desktop::App& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {}

  Status Listen(const WebOptions& o) {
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

  void Stop() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      io_.stop();
    });
    if (thread_.joinable()) thread_.join();
  }

  std::string URL() const { return "http://" + host_ + "/?key=" + key_; }

  // Shell
  void Show() override {}
  void Hide() override {}
  void Restore() override {}
  void RequestQuit() override {
    if (quit_) quit_();
  }
  void Emit(const std::string& event, json::array args) override {
    std::string text = json::serialize(json::object{{"event", event}, {"payload", Payload(args)}});
    asio::post(io_, [this, text = std::move(text)] {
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

  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true), ec);
      beast::tcp_stream stream(std::move(socket));
      asio::co_spawn(io_, Serve(std::move(stream)), asio::detached);
    }
  }

  asio::awaitable<void> Serve(beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(std::chrono::seconds(30));
      auto [ec, n] = co_await http::async_read(stream, buffer, req, use_tuple);
      if (ec) co_return;
      Target target = ParseTarget(req.target());
      RequestFacts facts{target.key.empty() ? CookieKey(req[http::field::cookie]) : target.key,
                         std::string(req[http::field::host]), std::string(req[http::field::origin])};
      const bool allowed = Allowed(facts, key_, hosts_);
      if (websocket::is_upgrade(req)) {
        if (!allowed || target.path != "/ws") {
          co_await Reply(stream, req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
          co_return;
        }
        stream.expires_never();
        auto session = std::make_shared<WsSession>(websocket::stream<beast::tcp_stream>(std::move(stream)), app_);
        sessions_.push_back(session);
        co_await session->Run(std::move(req));
        co_return;
      }
      if (!allowed) {
        co_await Reply(stream, req, http::status::forbidden, "text/plain; charset=utf-8", "forbidden");
        co_return;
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

  asio::awaitable<bool> Reply(beast::tcp_stream& stream, const http::request<http::string_body>& req,
                              http::status status, std::string_view type, std::string_view body,
                              bool setCookie = false) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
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

  desktop::App& app_;
  std::function<void()> quit_;
  asio::io_context io_;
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

  std::unique_ptr<WebServer> server;
  std::unique_ptr<NullShell> nullShell;
  desktop::Shell* shell = nullptr;
  if (web) {
    server = std::make_unique<WebServer>(app, requestQuit);
    if (Status s = server->Listen(*web); !s) {
      signals.stop();
      signalThread.join();
      app.shutdown();
      return s;
    }
    std::cout << "Lunvar 网页界面: " << server->URL() << std::endl;
    shell = server.get();
  } else {
    nullShell = std::make_unique<NullShell>(requestQuit);
    shell = nullShell.get();
  }
  app.startup(shell);
  quit.get_future().wait();
  app.shutdown();
  if (server) server->Stop();
  signals.stop();
  signalThread.join();
  return {};
}

}  // namespace lunvar::platform::web
