// App: the application object. It owns the service, the tray handle and the
// update state, starts the background work when the window is up, answers the
// close check, shuts everything down, and serves the interface's calls.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/service.hpp"
#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/threads.hpp"
#include "common/task_group.hpp"
#include "common/timings.hpp"
#include "desktop/notices.hpp"
#include "desktop/shell.hpp"
#include "desktop/updates.hpp"
#include "http/client.hpp"
#include "platform/tray/tray.hpp"
#include "update/check.hpp"

namespace lunvar::platform::netwatch {
class Watcher;
}  // namespace lunvar::platform::netwatch

namespace lunvar::desktop {

// The platform pieces App uses, replaceable in tests.
struct AppOptions {
  Timings timings;
  int networkThreads = DefaultNetworkThreads();
  std::function<std::unique_ptr<platform::tray::Handle>(CancelToken, std::function<void()>,
                                                        std::function<void()>)>
      startTray;  // none: no tray, so closing the window ends the program
  std::function<Status(bool enabled, const std::string& configPath)> setAutostart;  // none: unsupported
  // Hands the downloaded installer over (default: update::StartInstaller).
  std::function<Status(const std::filesystem::path& installer, const std::filesystem::path& config,
                       bool silent)>
      startInstaller;
  // Starts the desktop notifier, given what to call once when notifications
  // cannot be shown; none: no notifications.
  std::function<std::unique_ptr<platform::notify::Notifier>(std::function<void(const std::string&)>)>
      startNotifier;
  // Where log lines also go as they are made (headless mode prints them); may be empty.
  std::function<void(const client::Log&)> logSink;
  // Watches for network changes and resumes (platform::netwatch::Start); none: no watching.
  std::function<std::unique_ptr<platform::netwatch::Watcher>(std::function<void()>)> watchNetwork;
  // Headless mode: claims the configuration file for this process before it
  // is loaded (one headless instance per file); what it returns is held for
  // the App's life. An error ends newApp with it. None: no claim.
  std::function<Result<std::shared_ptr<void>>(const std::string& configPath)> claimConfig;
  // Headless mode, with or without the web interface: a start without a
  // token says once how to set one.
  bool headless = false;
  bool webInterface = false;
};

class App {
 public:
  // Resolves the configuration path (empty: the default one), loads it
  // (falling back to the defaults with an error entry) and creates the service.
  static Result<std::unique_ptr<App>> newApp(std::string path, AppOptions options = {});
  ~App();

  // Shell hooks.
  void startup(Shell* shell);
  bool beforeClose();
  void quitFromTray();
  void shutdown();
  void secondLaunch();

  // The bound methods by name: args is the JSON argument list; the result is
  // the method's first result (null for none) or its error.
  Result<boost::json::value> Call(const std::string& method, const boost::json::array& args);
  // Runs Call on a thread of its own, so that no call waits for another, and
  // hands the outcome to `done` there.
  void CallAsync(std::string method, boost::json::array args,
                 std::function<void(Result<boost::json::value>)> done);
  // Whether `method` is bound.
  static bool IsBound(const std::string& method);

  // Bound methods with their own work; the rest forward to the service.
  Status ConnectAll();
  Status DisconnectAll();
  Result<std::string> ExportLogs();
  Result<std::string> ExportConfig();
  Result<config::Config> ImportConfig();
  // The export file's text (without the token and the per-machine settings), and the import
  // preview of a file's bytes (at most 1 MiB): what the file dialogs and the web page share.
  std::string ExportConfigText();
  Result<config::Config> ImportConfigData(const std::string& data);
  static constexpr size_t MaxImportBytes = 1u << 20;
  Status SaveConfig(config::Config cfg);
  Status RefreshTunnels();
  UpdateStatus GetUpdateStatus();
  void CheckForUpdates(const std::string& token);
  void RespondToUpdate(bool accept);

  client::Service& service() { return *service_; }
  Shell* shell() const { return ctx_.load(); }
  const std::string& path() const { return path_; }
  const Timings& timings() const { return options_.timings; }
  bool quitting() const { return quitting_; }

 private:
  App(std::string path, std::unique_ptr<client::Service> service, AppOptions options);
  std::string noTokenHint() const;
  void ticker(CancelToken token);
  // The update workflow (updates.cpp).
  void startUpdateChecks(CancelToken token);
  std::shared_ptr<UpdateRun> beginUpdateCheck(const std::string& token, bool userRequested);
  UpdateStatus runUpdate(UpdateRun& run, const std::string& token, bool userRequested);
  UpdateStatus downloadAndInstall(UpdateRun& run, const update::Package& pkg, bool userRequested,
                                  UpdateStatus status);
  void publishUpdateStatus(const UpdateStatus& status);  // caller holds updates_.mu
  bool waitForUpdateTimer(const CancelToken& token, Duration delay);
  void toast(const std::string& message, bool error);
  void emit(const std::string& event, boost::json::array args);
  // The proxy setting at the time of each management request.
  std::function<std::string()> proxySetting();

  std::shared_ptr<void> claim_;  // released last
  AppOptions options_;
  std::unique_ptr<client::Service> service_;
  std::unique_ptr<Notices> notices_;  // after the service, which its failure report uses
  const std::string path_;
  std::atomic<Shell*> ctx_{nullptr};
  std::optional<CancelToken> appToken_;
  std::atomic<bool> quitting_{false};
  std::mutex trayMu_;  // startup sets the tray while the window may already ask beforeClose
  std::unique_ptr<platform::tray::Handle> tray_;
  std::unique_ptr<platform::netwatch::Watcher> netwatch_;  // started and stopped with the tray
  std::mutex saveMu_;
  Updates updates_;
  http::Client versionClient_;
  http::Client downloadClient_;
  // The ticker, discovery, the update checks and runs; joined in shutdown.
  TaskGroup background_;
  TaskGroup calls_;  // the interface's calls; joined when App goes
  std::once_flag shutdownOnce_;
};

}  // namespace lunvar::desktop
