// The application object through a fake shell, tray and autostart.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "config/json.hpp"
#include "desktop/app.hpp"
#include "support/temp_home.hpp"
#include "unit/desktop/fake_shell.hpp"

namespace lunvar::desktop {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Takes the place of the system tray and keeps each view it is shown. Views can arrive from the
// ticker's thread while the test reads them, so shown is guarded by mu and closed is atomic.
class FakeTray : public platform::tray::Handle {
 public:
  explicit FakeTray(bool ready) : ready_(ready) {}
  void Close() override { closed = true; }
  // Nothing resets closed, so a tray that was ready stays unready after Close().
  bool Ready() override { return ready_ && !closed; }
  void Show(const platform::tray::View& v) override {
    std::lock_guard lock(mu);
    shown.push_back(v);
  }
  // Returns a copy made under the lock, so a later Show() that reallocates the vector cannot
  // invalidate what the caller holds.
  std::optional<platform::tray::View> last() {
    std::lock_guard lock(mu);
    if (shown.empty()) return std::nullopt;
    return shown.back();
  }
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<platform::tray::View> shown;

 private:
  bool ready_;
};

// Builds App objects whose tray and autostart are replaced by recorders in this fixture. The
// callbacks installed by Make() capture this, so an app must not outlive the fixture; the tests
// keep theirs in local variables.
class AppTest : public lunvar::test::TempHome {
 protected:
  fs::path path() { return root() / "cfg" / "config.json"; }

  void WriteConfig(const config::Config& cfg) { ASSERT_TRUE(config::Save(path(), cfg).ok()); }

  // The servers point at port 1 on the loopback address, so connection attempts stay on this
  // machine. The token is a fixed string that the export and log tests can search for.
  config::Config WithToken(std::vector<std::string> autoConnect = {}) {
    config::Config cfg = config::Default();
    cfg.Token = "tok-123";
    for (auto& s : cfg.Servers) s.Address = "127.0.0.1:1";
    cfg.AutoConnect = std::move(autoConnect);
    return cfg;
  }

  // Creates the app over path() without starting it; the test calls startup() itself. A
  // configuration has to be written before this call, because loading happens here and not in
  // startup().
  std::unique_ptr<App> Make(bool trayReady = true,
                            const std::function<void(AppOptions&)>& edit = {}) {
    AppOptions o;
    // Scales the waits to a hundredth, so that one second becomes 10 ms.
    o.timings = Timings{}.Scaled(0.01);
    o.startTray = [this, trayReady](CancelToken, std::function<void()> show, std::function<void()> quit) {
      showAction = show;
      quitAction = quit;
      auto t = std::make_unique<FakeTray>(trayReady);
      // The app owns the tray through the returned pointer. This raw copy only observes it and is
      // valid just as long as the app keeps its handle.
      tray = t.get();
      return t;
    };
    o.setAutostart = [this](bool enabled, const std::string& p) -> Status {
      autostartCalls.emplace_back(enabled, p);
      return autostartResult;
    };
    // Runs last, so a test can replace the options set above as well as add new ones.
    if (edit) edit(o);
    auto app = App::newApp(path().string(), std::move(o));
    EXPECT_TRUE(app.ok());
    return std::move(*app);
  }

  static std::vector<client::Log> Logs(App& app) { return app.service().Snapshot().Logs; }
  // Matches level, group and the full message exactly; a message with extra text around it does
  // not count.
  static bool HasLog(App& app, const std::string& level, const std::string& group,
                     const std::string& message) {
    for (const auto& l : Logs(app)) {
      if (l.Level == level && l.Group == group && l.Message == message) return true;
    }
    return false;
  }

  fake::FakeShell shell;
  FakeTray* tray = nullptr;
  std::function<void()> showAction, quitAction;
  std::vector<std::pair<bool, std::string>> autostartCalls;
  // A default Status means success. Tests assign an Error here to make the next autostart change
  // fail.
  Status autostartResult;
};

// vip1 is set to connect automatically, but the token is cleared, so start-up must skip both the
// connection and the discovery. The single log entry proves that neither was tried.
TEST_F(AppTest, StartupLogsStartsTrayAndTickerButNoConnectWithoutToken) {
  config::Config cfg = WithToken({"vip1"});
  cfg.Token.clear();
  WriteConfig(cfg);
  auto app = Make();
  app->startup(&shell);
  EXPECT_TRUE(HasLog(*app, "info", "system", "Lunvar桌面客户端 1.0.0 已启动"));
  // Lets the ticker run first, so that the tray has been given a view by the time last() is read.
  ASSERT_TRUE(shell.WaitFor("snapshot", 2));
  for (const auto& g : app->service().Snapshot().Groups) EXPECT_EQ(g.Status, "offline");
  EXPECT_EQ(Logs(*app).size(), 1u);  // no discovery failure, no connect
  // Every tick also tells the tray.
  auto view = tray->last();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->variant, platform::tray::Variant::Offline);
  EXPECT_EQ(view->tooltip, "Lunvar · 0/4 个服务器在线 · ↑ 0 B ↓ 0 B");
  app->shutdown();
  // Counted after shutdown() has returned, so any growth during the sleep would be a tick that
  // outlived it.
  const size_t after = shell.Count("snapshot");
  EXPECT_TRUE(tray->closed);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(shell.Count("snapshot"), after);  // the ticker has stopped
}

TEST_F(AppTest, AutoConnectFailuresAreLoggedWithTheIdAndTheRestConnect) {
  // The unknown id comes first on purpose: its failure must not keep vip1, the next in the list,
  // from being tried.
  WriteConfig(WithToken({"gone", "vip1"}));
  auto app = Make();
  app->startup(&shell);
  EXPECT_TRUE(HasLog(*app, "warn", "gone", "服务器不存在"));
  std::string status;
  for (const auto& g : app->service().Snapshot().Groups) {
    if (g.Server.ID == "vip1") status = g.Status;
  }
  // Only "offline" is ruled out, because how far the attempt has come by now depends on timing.
  EXPECT_NE(status, "offline");
  app->shutdown();
}

TEST_F(AppTest, BrokenConfigFallsBackToDefaultsAndKeepsTheFile) {
  fs::create_directories(path().parent_path());
  lunvar::test::WriteAll(path(), "{ not json");
  auto app = Make();
  // The logs are read without startup(), so the load error must already be recorded while the app
  // is being created.
  const auto logs = Logs(*app);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Level, "error");
  const std::string suffix = "；已加载默认配置，请到设置修正";
  // Only the end of the message is compared; what comes before it is left open.
  EXPECT_EQ(logs[0].Message.substr(logs[0].Message.size() - suffix.size()), suffix);
  EXPECT_EQ(lunvar::test::ReadAll(path()), "{ not json");
  EXPECT_EQ(app->service().Config().Servers.size(), 4u);
}

TEST_F(AppTest, ABrokenConfigIsKeptAsideAtTheFirstSaveAndThatIsSaidOnce) {
  fs::create_directories(path().parent_path());
  lunvar::test::WriteAll(path(), "{ not json, but the user's servers");
  auto app = Make();
  ASSERT_TRUE(app->SaveConfig(app->service().Config()).ok());
  // The second save finds a readable file written by the first, so it must neither set another
  // copy aside nor repeat the notice.
  ASSERT_TRUE(app->SaveConfig(app->service().Config()).ok());
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(path().parent_path())) {
    // The rest of the name is not known in advance, so the copy is found by its prefix and its
    // full path is then used to build the expected notice.
    if (e.path().filename().string().starts_with("config.json.unreadable-"))
      kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(lunvar::test::ReadAll(kept[0]), "{ not json, but the user's servers");
  const std::string notice =
      "原配置文件未能加载，已保留为 " + kept[0].string() + "；新的设置已写入 " + path().string();
  int said = 0;
  for (const auto& l : Logs(*app))
    said += l.Level == "warn" && l.Group == "system" && l.Message == notice;
  EXPECT_EQ(said, 1);
  EXPECT_TRUE(config::Load(path()).status.ok());
}

TEST_F(AppTest, AHeadlessStartWithoutATokenSaysHowToSetOne) {
  const std::string web =
      "未设置 Token，不会连接任何服务器：请在网页界面的“设置”中填写 Token 并保存";
  const std::string bare =
      "未设置 Token，不会连接任何服务器：请以 -ui 127.0.0.1:8765 启动网页界面，"
      "在“设置”中填写 Token 并保存；或在配置文件 " +
      path().string() + " 中填写 \"token\" 后重新启动";
  // headless and token decide whether there is a hint, and webInterface decides which one. For
  // example, headless without interface or token gives the text that names the configuration file,
  // while a window gives none.
  const struct {
    const char* name;
    bool headless, webInterface, token;
    std::string hint;  // empty: none
  } cases[] = {
      {"headless with the web interface", true, true, false, web},
      {"headless without an interface", true, false, false, bare},
      {"the window", false, false, false, ""},
      {"headless with a token", true, true, true, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg = WithToken();
    if (!c.token) cfg.Token.clear();
    WriteConfig(cfg);
    fake::FakeShell window;
    auto app = Make(true, [&](AppOptions& o) {
      o.headless = c.headless;
      o.webInterface = c.webInterface;
    });
    app->startup(&window);
    app->shutdown();
    int hints = 0;
    for (const auto& l : Logs(*app)) {
      // Matching on the common beginning also catches a hint with the wrong wording, or one in a
      // case that should have none.
      if (l.Message.starts_with("未设置 Token")) {
        ++hints;
        EXPECT_EQ(l.Level, "warn") << c.name;
        EXPECT_EQ(l.Message, c.hint) << c.name;
      }
    }
    EXPECT_EQ(hints, c.hint.empty() ? 0 : 1) << c.name;
  }
}

TEST_F(AppTest, TheConfigurationIsClaimedBeforeItIsLoadedAndHeldForTheAppsLife) {
  std::vector<std::string> claimed;
  AppOptions refused;
  // Refusing the claim must make newApp fail with this very error. The recorded path shows that
  // the claim is made once, for the file the app was asked to use.
  refused.claimConfig = [&](const std::string& p) -> Result<std::shared_ptr<void>> {
    claimed.push_back(p);
    return Error("另一个无界面实例正在使用配置文件 " + p + "，本次启动已退出");
  };
  auto second = App::newApp(path().string(), std::move(refused));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "另一个无界面实例正在使用配置文件 " + path().string() + "，本次启动已退出");
  EXPECT_EQ(claimed, std::vector<std::string>{path().string()});

  auto token = std::make_shared<int>(1);
  // Watches the claim without keeping it alive. The strong reference is moved into the app below,
  // so held expires exactly when the app lets go of it: not while the app exists, but once the
  // inner scope has destroyed it.
  std::weak_ptr<int> held = token;
  {
    auto app = Make(true, [&](AppOptions& o) {
      o.claimConfig = [&](const std::string&) -> Result<std::shared_ptr<void>> {
        return std::shared_ptr<void>(std::move(token));
      };
    });
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
}

TEST_F(AppTest, ExportsAreNewPrivateFilesThatReplaceALinkInsteadOfFollowingIt) {
  WriteConfig(WithToken());
  auto app = Make();
  app->startup(&shell);
  lunvar::test::WriteAll(root() / "victim", "someone else's");
  ::chmod((root() / "victim").c_str(), 0644);
  for (const char* name : {"shared.json", "logs.txt"}) {
    const fs::path chosen = root() / name;
    // Each chosen name is a link to the victim file. Writing through it would overwrite the victim
    // and leave its mode at 0644; a new file put in place of the link has mode 0600 and leaves the
    // victim alone.
    fs::create_symlink(root() / "victim", chosen);
    shell.chosen = chosen.string();
    auto written = std::string(name) == "logs.txt" ? app->ExportLogs() : app->ExportConfig();
    ASSERT_TRUE(written.ok()) << written.error().text();
    // symlink_status looks at the name itself. Following the link would report the victim, a
    // regular file, and the check would pass even if the link were still there.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(chosen))) << name;
    EXPECT_EQ(lunvar::test::Mode(chosen), 0600u) << name;
  }
  app->shutdown();
  EXPECT_EQ(lunvar::test::ReadAll(root() / "victim"), "someone else's");
  EXPECT_EQ(lunvar::test::Mode(root() / "victim"), 0644u);
}

TEST_F(AppTest, ImportErrorsGiveTheRealReason) {
  WriteConfig(WithToken());
  auto app = Make();
  app->startup(&shell);
  fs::create_directories(root() / "folder.json");
  // Opening a FIFO for reading normally blocks until a writer opens it, and none ever does here.
  // An import that did so would hang the test.
  ASSERT_EQ(::mkfifo((root() / "fifo.yaml").c_str(), 0600), 0);
  const struct {
    const char* name;
    std::string reason;
  } cases[] = {
      {"folder.json", "是一个目录，不是普通文件"},
      {"fifo.yaml", "是命名管道，不是普通文件"},  // answered at once, not after a writer came
      {"missing.json", "No such file or directory"},
  };
  for (const auto& c : cases) {
    shell.chosen = (root() / c.name).string();
    auto got = app->ImportConfig();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), "无法读取文件 " + shell.chosen.value() + ": " + c.reason);
  }
  app->shutdown();
}

TEST_F(AppTest, CloseHidesOnlyWithAReadyTrayAndNotWhenQuitting) {
  // With an unready tray a hidden window could not be brought back, so beforeClose() returns false
  // and lets the window close.
  auto noTray = Make(false);
  noTray->startup(&shell);
  EXPECT_FALSE(noTray->beforeClose());
  noTray->shutdown();

  fake::FakeShell other;
  auto app = Make(true);
  app->startup(&other);
  // True means that the close is cancelled and the window hidden instead. A separate shell is used
  // so that its list of actions starts empty.
  EXPECT_TRUE(app->beforeClose());
  EXPECT_EQ(other.Actions(), std::vector<std::string>{"hide"});
  showAction();
  EXPECT_EQ(other.Actions(), (std::vector<std::string>{"hide", "show", "restore"}));
  quitAction();  // the tray's quit
  EXPECT_TRUE(app->quitting());
  EXPECT_EQ(other.Actions().back(), "quit");
  // The tray is still ready, but once quitting has begun the close must go through, or the app
  // would hide instead of ending.
  EXPECT_FALSE(app->beforeClose());
  app->secondLaunch();
  app->shutdown();
}

TEST_F(AppTest, SecondLaunchRestoresAndShowsOnlyAfterStartup) {
  auto app = Make();
  // No shell has been handed over yet, so this launch has no window to act on and must pass
  // without effect.
  app->secondLaunch();
  EXPECT_TRUE(shell.Actions().empty());
  app->startup(&shell);
  app->secondLaunch();
  // Restore comes before show here, the reverse of the tray's own show action.
  EXPECT_EQ(shell.Actions(), (std::vector<std::string>{"restore", "show"}));
  app->shutdown();
}

TEST_F(AppTest, ExportLogsWritesOneLinePerEntryPrivately) {
  WriteConfig(WithToken());
  auto app = Make();
  app->startup(&shell);
  // Start-up runs a discovery with the token; let its failure land first.
  for (int i = 0; i < 500 && !HasLog(*app, "warn", "system", "隧道发现失败，请检查网络或管理后台可用性"); ++i) {
    // Polls for at most 500 times 10 ms, about five seconds, and then goes on whether or not the
    // entry came.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app->service().ClearLogs();
  // The message contains the configured token, which must appear as [TOKEN] in the log and so in
  // the exported file.
  app->service().Log("warn", "vip1", "坏了 tok-123");
  shell.chosen = (root() / "logs.txt").string();
  auto written = app->ExportLogs();
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, shell.chosen.value());
  const std::string text = lunvar::test::ReadAll(*written);
  // The time is taken from the entry itself, as it cannot be known beforehand.
  const auto log = Logs(*app).back();
  EXPECT_EQ(text, log.Time + " [warn] [vip1] 坏了 [TOKEN]\n");
  EXPECT_EQ(lunvar::test::Mode(*written), 0600u);
  EXPECT_EQ(shell.dialogs.back().title, "导出运行日志");
  EXPECT_EQ(shell.dialogs.back().defaultName, "lunvar-logs.txt");
  EXPECT_EQ(shell.dialogs.back().filters[0].pattern, "*.txt");

  app->service().ClearLogs();
  ASSERT_TRUE(app->ExportLogs().ok());
  EXPECT_EQ(lunvar::test::ReadAll(*written), "");  // an empty log gives an empty file

  // An empty path from the dialog means that the user cancelled. That is a success with an empty
  // result, so callers must not take ok() as proof that a file was written.
  shell.chosen = std::string();  // cancelled
  auto cancelled = app->ExportLogs();
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(*cancelled, "");
  app->shutdown();
}

TEST_F(AppTest, ExportConfigLeavesOutTheSecretsAndTheMachinesChoices) {
  config::Config cfg = WithToken({"vip1"});
  cfg.Autostart = true;
  cfg.Theme = "dark";
  WriteConfig(cfg);
  auto app = Make();
  app->startup(&shell);
  shell.chosen = (root() / "shared.json").string();
  auto written = app->ExportConfig();
  // Shut down before the assertions, since a failing ASSERT leaves the test at once.
  app->shutdown();
  ASSERT_TRUE(written.ok());
  const std::string text = lunvar::test::ReadAll(*written);
  EXPECT_EQ(text.find("tok-123"), std::string::npos);
  EXPECT_EQ(text.find(cfg.ClientID), std::string::npos);
  // rfind with position 0 matches only at the very start, so this checks the prefix: both secrets
  // keep their fields but are blank. Auto-connect and autostart are reset as well, while the theme
  // is exported unchanged.
  EXPECT_EQ(text.rfind("{\n  \"token\": \"\",\n  \"clientId\": \"\",\n", 0), 0u) << text;
  EXPECT_NE(text.find("\"autoConnect\": []"), std::string::npos);
  EXPECT_NE(text.find("\"autostart\": false"), std::string::npos);
  EXPECT_NE(text.find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(lunvar::test::Mode(*written), 0600u);
}

TEST_F(AppTest, ImportAcceptsExactlyOneMebibyte) {
  WriteConfig(WithToken());
  auto app = Make();
  app->startup(&shell);
  const std::string body = R"({"servers":[{"id":"x","name":"X","address":"h.example:1"}]})";
  // Pads the document with spaces to 1048576 bytes. JSON allows blanks after the value, so the
  // content stays valid and only the size is tested; over.json is one byte longer.
  std::string exact = body + std::string((1u << 20) - body.size(), ' ');
  lunvar::test::WriteAll(root() / "exact.json", exact);
  lunvar::test::WriteAll(root() / "over.json", exact + " ");

  shell.chosen = (root() / "exact.json").string();
  auto imported = app->ImportConfig();
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->Servers.size(), 1u);
  // The import is only returned to the caller. The service keeps its four servers until the result
  // is saved.
  EXPECT_EQ(app->service().Config().Servers.size(), 4u);  // nothing applied

  shell.chosen = (root() / "over.json").string();
  auto over = app->Call("ImportConfig", {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "配置文件超过 1 MB");

  shell.chosen = std::string();
  auto cancelled = app->ImportConfig();
  ASSERT_TRUE(cancelled.ok());
  // Cancelling gives back a configuration with the four servers in use, not an empty one or an
  // error.
  EXPECT_EQ(cancelled->Servers.size(), 4u);
  app->shutdown();
}

TEST_F(AppTest, SaveConfigRollsBackWhenAutostartFails) {
  WriteConfig(WithToken());
  auto app = Make();
  config::Config next = app->service().Config();
  next.Autostart = true;
  next.Theme = "green";
  // The theme changes along with autostart, to show that a failed autostart undoes the whole save:
  // on disk the theme must be "blue" again and not "green".
  autostartResult = Error("无法设置开机启动: 只读");
  Status s = app->SaveConfig(next);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "无法设置开机启动: 只读");
  EXPECT_EQ(autostartCalls.size(), 1u);
  EXPECT_EQ(autostartCalls[0], std::make_pair(true, path().string()));
  auto onDisk = config::Load(path()).config;
  EXPECT_FALSE(onDisk.Autostart);
  EXPECT_EQ(onDisk.Theme, "blue");
  EXPECT_FALSE(HasLog(*app, "info", "system", "设置已保存"));

  autostartResult = {};
  ASSERT_TRUE(app->SaveConfig(next).ok());
  EXPECT_TRUE(config::Load(path()).config.Autostart);
  EXPECT_TRUE(HasLog(*app, "info", "system", "设置已保存"));
  next.Theme = "dark";
  ASSERT_TRUE(app->SaveConfig(next).ok());
  // One failed and one successful attempt make two. The third save changes only the theme and so
  // adds no call.
  EXPECT_EQ(autostartCalls.size(), 2u);  // unchanged autostart is not touched
}

TEST_F(AppTest, CallsByNameWithTheirArgumentsAndErrors) {
  WriteConfig(WithToken());
  auto app = Make();
  app->startup(&shell);
  auto cfg = app->Call("GetConfig", {});
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->at("token").as_string(), "tok-123");
  EXPECT_EQ(app->Call("GetConfigPath", {})->as_string(), path().string());
  EXPECT_EQ(app->Call("Nope", {}).error().text(), "未知方法: Nope");
  // Connect needs an id; without one the call must return an error and not read past the end of
  // the arguments.
  EXPECT_FALSE(app->Call("Connect", {}).ok());
  EXPECT_EQ(app->Call("Connect", {"missing"}).error().text(), "服务器不存在");
  EXPECT_TRUE(app->Call("Copy", {"hello"}).ok());
  EXPECT_EQ(shell.Actions().back(), "clipboard:hello");
  auto snapshot = app->Call("GetSnapshot", {});
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE(snapshot->at("groups").is_array());
  auto status = app->Call("GetUpdateStatus", {});
  EXPECT_EQ(status->at("version").as_string(), "1.0.0");
  json::array bad, good;
  // SetBlacklist takes one argument that is itself a list, so the list is nested in the array of
  // arguments.
  bad.push_back(json::array{"bad entry"});
  good.push_back(json::array{"192.0.2.1"});
  EXPECT_EQ(app->Call("SetBlacklist", bad).error().text(), "IP 或 CIDR 格式错误: bad entry");
  EXPECT_TRUE(app->Call("SetBlacklist", good).ok());
  // IsBound only looks the name up, so methods that open dialogs or connect are checked without
  // being run.
  for (const char* m : {"CheckForUpdates", "ClearLogs", "Connect", "ConnectAll", "Copy", "Diagnose",
                        "Disconnect", "DisconnectAll", "ExportConfig", "ExportLogs", "GetConfig",
                        "GetConfigPath", "GetSnapshot", "GetUpdateStatus", "ImportConfig",
                        "OpenConsole", "OpenDocs", "RefreshTunnels", "RespondToUpdate",
                        "SaveConfig", "SetBlacklist"}) {
    EXPECT_TRUE(App::IsBound(m)) << m;
  }
  app->shutdown();
}

// A shell whose save dialogs stay open until released.
class SlowDialogShell : public fake::FakeShell {
 public:
  // Counts the caller and then blocks it. The wait gives up mu, so further dialogs can open
  // meanwhile, and the notification wakes the test that waits for open to reach its target.
  Result<std::string> SaveFileDialog(const FileDialog&) override {
    std::unique_lock lock(mu);
    ++open;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::string();  // cancelled
  }
  // released is never set back, so dialogs opened later return at once and a second Release() does
  // no harm.
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  int open = 0;
  bool released = false;
};

TEST_F(AppTest, NoCallWaitsForUnrelatedSlowCalls) {
  SlowDialogShell slow;
  auto app = Make();
  app->startup(&slow);
  // Declared after app and so destroyed before it. If an ASSERT leaves the test early, the dialogs
  // are released first; otherwise the app would wait forever for its blocked calls while being
  // destroyed.
  struct ReleaseAtEnd {
    SlowDialogShell& shell;
    ~ReleaseAtEnd() { shell.Release(); }
  } releaseAtEnd{slow};
  constexpr int kSlow = 8;  // more than any fixed pool of workers
  std::atomic<int> slowDone{0};
  for (int i = 0; i < kSlow; ++i) {
    app->CallAsync("ExportLogs", {}, [&](Result<json::value>) { ++slowDone; });
  }
  {
    std::unique_lock lock(slow.mu);
    // Waits until all eight dialogs are open at the same time, so the quick calls below really do
    // compete with eight blocked ones.
    ASSERT_TRUE(
        slow.cv.wait_for(lock, std::chrono::seconds(30), [&] { return slow.open == kSlow; }));
  }
  for (const char* method : {"GetSnapshot", "RespondToUpdate", "GetUpdateStatus"}) {
    SCOPED_TRACE(method);
    std::promise<Result<json::value>> answer;
    json::array args;
    if (std::string(method) == "RespondToUpdate") args.push_back(false);
    app->CallAsync(method, args, [&](Result<json::value> r) { answer.set_value(std::move(r)); });
    // The answer may already be there; the promise keeps it, so fetching the future afterwards
    // loses nothing.
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_TRUE(future.get().ok());
  }
  // Still zero, so the three answers came while every slow call was blocked.
  EXPECT_EQ(slowDone, 0);
  slow.Release();
  app->shutdown();
  app.reset();  // joins the calls
  EXPECT_EQ(slowDone, kSlow);
}

TEST_F(AppTest, RefreshTunnelsFailureIsLoggedAndReturned) {
  // No configuration was written, so the app runs on defaults without a token, and the refresh is
  // refused before startup() is needed.
  auto app = Make();
  auto r = app->Call("RefreshTunnels", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "请先保存 Token");
  EXPECT_TRUE(HasLog(*app, "warn", "system", "请先保存 Token"));
}

}  // namespace
}  // namespace lunvar::desktop
