/*
 * Builds the application around a client service and runs it from start to shutdown. startup
 * publishes the window pointer, then starts the ticker, the update checks and, if a token is set,
 * discovery and the automatic connections. Each tick sends one snapshot to the tray, the interface
 * and the notices. Other threads reach the window through the atomic ctx_, which is null before
 * startup and after shutdown, so users test it first; trayMu_ guards the tray and the network
 * watcher.
 */
#include "desktop/app.hpp"

#include <condition_variable>

#include "common/build_settings.hpp"
#include "common/utf8_path.hpp"
#include "desktop/tray_view.hpp"
#include "platform/netwatch/netwatch.hpp"
#include "update/download.hpp"

namespace lunvar::desktop {

Result<std::unique_ptr<App>> App::newApp(std::string path, AppOptions options) {
  if (path.empty()) {
    auto p = config::Path();
    if (!p) return p.error();
    path = p->string();
  }
  std::shared_ptr<void> claim;
  // Claimed before the file is loaded, so a refused claim ends here with no service created.
  if (options.claimConfig) {
    auto claimed = options.claimConfig(path);
    if (!claimed) return claimed.error();
    claim = std::move(*claimed);
  }
  config::Loaded loaded = config::Load(Utf8Path(path));
  // A file that cannot be loaded does not stop the start: the defaults are used and the reason is
  // logged below.
  config::Config cfg = loaded.status ? loaded.config : config::Default();
  auto service = client::Service::New(
      Utf8Path(path), cfg, {.timings = options.timings, .networkThreads = options.networkThreads});
  // Set before the first log entry, so that the sink also receives the load error or notice.
  if (options.logSink) service->SetLogSink(options.logSink);
  if (!loaded.status) {
    service->Log("error", "system",
                 loaded.status.error().text() + "；已加载默认配置，请到设置修正");
  } else if (!loaded.notice.empty()) {
    service->Log("warn", "system", loaded.notice);
  }
  std::unique_ptr<App> app(new App(std::move(path), std::move(service), std::move(options)));
  // claim_ is the first member of App and is therefore destroyed last, after the service has gone.
  app->claim_ = std::move(claim);
  return app;
}

std::string App::noTokenHint() const {
  const std::string start = "未设置 Token，不会连接任何服务器：";
  if (options_.webInterface) return start + "请在网页界面的“设置”中填写 Token 并保存";
  return start +
         "请以 -ui 127.0.0.1:8765 启动网页界面，在“设置”中填写 Token 并保存；或在配置文件 " +
         path_ + " 中填写 \"token\" 后重新启动";
}

App::App(std::string path, std::unique_ptr<client::Service> service, AppOptions options)
    : options_(std::move(options)),
      service_(std::move(service)),
      path_(std::move(path)),
      versionClient_(update::newVersionClient(options_.timings).WithProxy(proxySetting())),
      downloadClient_(update::newDownloadClient(options_.timings).WithProxy(proxySetting())) {
  if (options_.startNotifier) {
    notices_ = std::make_unique<Notices>(options_.startNotifier([this](const std::string& reason) {
      service_->Log("warn", "system", "桌面通知不可用：" + reason);
    }));
  }
  if (!options_.setAutostart) {
    options_.setAutostart = [](bool, const std::string&) -> Status {
      return Error("无法设置开机启动: 此环境不支持");
    };
  }
}

std::function<std::string()> App::proxySetting() {
  // Reads the setting at call time, so a newly saved proxy applies without rebuilding the HTTP
  // clients.
  return [this] { return service_->Config().Proxy; };
}

App::~App() {
  shutdown();
  // Running calls use this object, so they must end before its members are destroyed.
  calls_.JoinAll();
}

void App::emit(const std::string& event, boost::json::array args) {
  if (Shell* shell = ctx_.load()) shell->Emit(event, std::move(args));
}

void App::startup(Shell* shell) {
  ctx_ = shell;
  appToken_ = CancelToken();
  const CancelToken token = *appToken_;
  std::unique_ptr<platform::tray::Handle> tray;
  if (options_.startTray) tray = options_.startTray(
      token.Child(),
      [this] {
        if (Shell* s = ctx_.load()) {
          s->Show();
          s->Restore();
        }
      },
      [this] { quitFromTray(); });
  {
    std::lock_guard lock(trayMu_);
    // The tray was created before the lock was taken; only publishing it happens under trayMu_,
    // which beforeClose also takes.
    tray_ = std::move(tray);
    if (options_.watchNetwork) netwatch_ = options_.watchNetwork([this] { service_->NetworkChanged(); });
  }
  service_->Log("info", "system",
                "Lunvar桌面客户端 " + std::string(build::Version) + " 已启动");
  startUpdateChecks(token);
  background_.Spawn([this, token] { ticker(token); });

  const config::Config cfg = service_->Config();
  // Without a token neither discovery nor automatic connections start, but the ticker and the
  // update checks already run.
  if (cfg.Token.empty()) {
    if (options_.headless) service_->Log("warn", "system", noTokenHint());
    return;
  }
  background_.Spawn([this] {
    if (Status s = service_->Discover(); !s) service_->Log("warn", "system", s.error().text());
  });
  for (const auto& id : cfg.AutoConnect) {
    // A failing server is logged and the loop goes on, unlike in ConnectAll.
    if (Status s = service_->Connect(id); !s) service_->Log("warn", id, s.error().text());
  }
}

void App::ticker(CancelToken token) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    // Advances from the last deadline, not from now, so working time adds no drift: with a 1 s
    // tick and 300 ms of work, the sleep is 700 ms.
    next += options_.timings.tick;
    if (!token.SleepUntil(next)) return;
    service_->Tick();
    const client::Snapshot snap = service_->Snapshot();
    {
      std::lock_guard trayLock(trayMu_);
      if (tray_) tray_->Show(TrayViewOf(snap));
    }
    emit("snapshot", {client::ToJSON(snap)});
    if (notices_) notices_->Observe(snap, service_->Config().Notifications);
  }
}

bool App::beforeClose() {
  // True keeps the program running with a hidden window. A quit from the tray must pass, and so
  // must a close without a ready tray, which could not bring the window back.
  if (quitting_) return false;
  {
    std::lock_guard lock(trayMu_);
    if (!tray_ || !tray_->Ready()) return false;
  }
  if (Shell* shell = ctx_.load()) shell->Hide();
  return true;
}

void App::quitFromTray() {
  quitting_ = true;
  if (Shell* shell = ctx_.load()) shell->RequestQuit();
}

void App::shutdown() {
  std::call_once(shutdownOnce_, [this] {
    // Cancelling comes first because it ends the ticker's sleep; JoinAll below would otherwise
    // wait for a loop that does not end.
    if (appToken_) appToken_->Cancel();
    {
      std::lock_guard lock(trayMu_);
      netwatch_.reset();  // no change reaches the service once it closes
    }
    service_->Close();
    {
      std::lock_guard lock(trayMu_);
      if (tray_) tray_->Close();
    }
    background_.JoinAll();
    ctx_ = nullptr;
  });
}

void App::secondLaunch() {
  if (Shell* shell = ctx_.load()) {
    shell->Restore();
    shell->Show();
  }
}

void App::CallAsync(std::string method, boost::json::array args,
                    std::function<void(Result<boost::json::value>)> done) {
  // The method name, arguments and callback are moved into the task, since the caller returns
  // before it runs; an unknown method also reports through done.
  calls_.Spawn([this, method = std::move(method), args = std::move(args), done = std::move(done)] {
    done(Call(method, args));
  });
}

}  // namespace lunvar::desktop
