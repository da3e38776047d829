// The update workflow through a fake shell against the substitute management
// service: questions, progress, toasts, cancellation and the hand-off.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <thread>

#include "desktop/app.hpp"
#include "devserver/mgmt/mgmt_server.hpp"
#include "support/records.hpp"
#include "support/temp_home.hpp"
#include "update/installer.hpp"
#include "unit/desktop/fake_shell.hpp"

namespace lunvar::desktop {
namespace {

namespace json = boost::json;
using devserver::MgmtServer;

// Fixture for tests that first script the service with Offer, then call Start, then judge the run
// by the events the fake shell recorded. Offer comes before Start because the first automatic
// check can follow soon after start-up when a token is saved.
class UpdateFlow : public lunvar::test::TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    // A proxy inherited from the surrounding environment would divert requests meant for the local
    // server.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
      SetEnv(v, std::nullopt);
    }
    server = std::make_unique<MgmtServer>();
    SetEnv("LUNVAR_API_HOST", server->Host());
    // The certificate does not exist yet at this point; Start writes it before it creates the app.
    SetEnv("SSL_CERT_FILE", (root() / "ca.pem").string());
  }
  void TearDown() override {
    // The app goes first, while the server and the temporary home it works with still exist. It
    // also has to go before the shell, which is declared after it and would otherwise be destroyed
    // while the app still holds its address.
    app.reset();
    server.reset();
    TempHome::TearDown();
  }

  // Offers 1.0.1 in `mode`; the package has `size` bytes.
  void Offer(const std::string& mode, size_t size = 300000, bool wrongDigest = false,
             devserver::PackageOptions options = {}) {
    const std::string bytes(size, 'p');
    const std::string url = server->AddPackage("/pkg/lunvar-desk_1.0.1_amd64.deb", bytes, options);
    // The false digest has the length of a SHA-256 in hex, so the offer is accepted and the
    // mismatch shows up after the download.
    server->SetVersionAnswer(devserver::VersionReply(
        200, "ok",
        {{"lunvar_client_desk", "linux", "amd64", "1.0.1", mode, url,
          wrongDigest ? std::string(64, '0') : devserver::Sha256Hex(bytes)}}));
  }

  // Writes the certificate and the configuration, then builds and starts the app. Without a saved
  // token no automatic check is made, which leaves the test in charge of when one happens.
  void Start(bool savedToken = true, double scale = 0.05,
             std::optional<Duration> interval = std::nullopt) {
    lunvar::test::WriteAll(root() / "ca.pem", server->CACertPEM());
    config::Config cfg = config::Default();
    if (savedToken) cfg.Token = "tok";
    ASSERT_TRUE(config::Save(root() / "cfg" / "config.json", cfg).ok());
    AppOptions o;
    o.timings = Timings{}.Scaled(scale);
    // Set after the scaling, so the interval is taken as given: the default of one real hour keeps
    // a second automatic check out of a test, whatever the scale.
    o.timings.updateInterval = interval.value_or(std::chrono::hours(1));
    // Runs last so that a test can override a value that was already scaled.
    if (adjust) adjust(o.timings);
    // Stands in for the real hand-off. The call is recorded before it is answered, so a test can
    // see an attempted installation even when the answer is an error.
    o.startInstaller = [this](const std::filesystem::path& installer,
                              const std::filesystem::path& config, bool silent) -> Status {
      std::lock_guard lock(mu);
      installs.push_back({installer.string(), silent});
      return handOff ? handOff(installer, config) : installResult;
    };
    auto made = App::newApp((root() / "cfg" / "config.json").string(), std::move(o));
    ASSERT_TRUE(made.ok());
    app = std::move(*made);
    app->startup(&shell);
  }

  // Returns a copy taken under the shell's lock, oldest first, so a test can go through it while
  // the app keeps emitting events.
  std::vector<json::object> Statuses() {
    std::lock_guard lock(shell.mu);
    std::vector<json::object> out;
    for (auto& [name, args] : shell.events) {
      if (name == "update:status") out.push_back(args.at(0).as_object());
    }
    return out;
  }
  // Pairs each toast's text with its error flag, in the order they were emitted.
  std::vector<std::pair<std::string, bool>> Toasts() {
    std::lock_guard lock(shell.mu);
    std::vector<std::pair<std::string, bool>> out;
    for (auto& [name, args] : shell.events) {
      if (name == "update:toast") out.emplace_back(std::string(args.at(0).as_string()), args.at(1).as_bool());
    }
    return out;
  }
  // Waits until the latest status has `phase` (and `dialog`, when given).
  bool WaitPhase(const std::string& phase, std::optional<bool> dialog = std::nullopt,
                 std::string message = "") {
    // Polls for at least ten seconds (2000 rounds of 5 ms). Just the latest status is compared, so
    // a phase that comes and goes between two polls is missed; a test looking for a brief one has
    // to search Statuses() instead.
    for (int i = 0; i < 2000; ++i) {
      auto s = Statuses();
      if (!s.empty() && s.back().at("phase").as_string() == phase &&
          (!dialog || s.back().at("dialog").as_bool() == *dialog) &&
          (message.empty() || s.back().at("message").as_string() == message)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Needs at least one status. The text is copied because the list it comes from is a temporary.
  std::string LastMessage() { return std::string(Statuses().back().at("message").as_string()); }

  std::function<void(Timings&)> adjust;  // applied to the timings Start uses
  std::unique_ptr<MgmtServer> server;
  std::unique_ptr<App> app;
  fake::FakeShell shell;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> installs;
  // Default-constructed, which means success.
  Status installResult;
  // When set, hands over for real instead of answering installResult.
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> handOff;
};

// The process's address space in KiB (every thread's stack is in it until
// the thread is joined).
long AddressSpaceKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A line such as "VmSize:   123456 kB" gives 123456: substr(7) drops the label, and stol skips
    // the blanks and stops before the unit.
    if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
  }
  return -1;
}

TEST_F(UpdateFlow, HourlyChecksForAWeekLeaveNoThreadsBehind) {
  Start(true, 0.05, std::chrono::milliseconds(1));
  auto checks = [&] { return server->RequestsTo(devserver::CheckVersionPath).size(); };
  auto waitChecks = [&](size_t n) {
    for (int i = 0; i < 60000 && checks() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Asks again, because the loop also ends when its rounds run out.
    return checks() >= n;
  };
  ASSERT_TRUE(waitChecks(10));
  // The baseline is taken after ten checks, so what the app sets up once at the start is not
  // counted as growth.
  const long before = AddressSpaceKiB();
  ASSERT_TRUE(waitChecks(10 + 168));  // a week of hourly checks
  const long grown = AddressSpaceKiB() - before;
  // One unjoined thread per run would keep 168 stacks of 8 MiB.
  EXPECT_LT(grown, 128 * 1024) << "KiB";
  app->shutdown();
}

TEST_F(UpdateFlow, IdleStatusBeforeAnyCheckAndABlankTokenStartsNothing) {
  Start(false);
  UpdateStatus s = app->GetUpdateStatus();
  EXPECT_EQ(s.Phase, "");
  EXPECT_EQ(s.Version, "1.0.0");
  EXPECT_TRUE(s.Supported);
  // Blanks count as no token. The refusal is emitted before the call returns, so the status can be
  // read without waiting, and the phase stays empty, which is the idle state.
  app->CheckForUpdates("   ");
  ASSERT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(LastMessage(), "请先在「账号与认证」中填写 Token");
  EXPECT_EQ(Statuses().back().at("phase").as_string(), "");
  // What this build is and how it installs updates (the tests run from the build tree).
  EXPECT_EQ(Statuses().back().at("platform").as_string(), "linux");
  EXPECT_EQ(Statuses().back().at("installKind").as_string(), "unsupported");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past the first automatic check
  EXPECT_TRUE(server->RequestsTo(devserver::CheckVersionPath).empty());
}

TEST_F(UpdateFlow, ADebOfferedByTheServiceReachesDpkgAndTheProgramComesBackTheSameWay) {
  namespace fs = std::filesystem;
  const fs::path fixtures = fs::path(LUNVAR_FIXTURES_DIR) / "update";
  const fs::path tools = root() / "tools";
  const fs::path records = root() / "records";
  const fs::path program = root() / "bin" / "lunvar desk";
  // The fakes take the names of the real tools, so nothing is installed on the machine running the
  // test.
  for (const char* tool : {"dpkg", "pkexec"}) lunvar::test::InstallProgram(fixtures / "fake-tool.sh", tools / tool);
  lunvar::test::InstallProgram(fixtures / "fake-program.sh", program);
  fs::create_directories(records);
  // The program the script waits for has already ended.
  const pid_t ended = ::fork();
  // _exit keeps the child from running the exit handlers and flushing the buffers it inherited
  // from the test process.
  if (ended == 0) ::_exit(0);
  // Until it is reaped, an ended child still occupies its process id; after this the id no longer
  // names a process of this test.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The fakes' directory comes first so they win the lookup; the rest of PATH stays for the
  // ordinary commands the scripts need.
  SetEnv("PATH", tools.string() + ":" + std::getenv("PATH"));
  SetEnv("FAKE_RECORDS", records.string());
  SetEnv("FAKE_WAIT_PID", std::to_string(ended));
  long script = 0;
  handOff = [&](const fs::path& package, const fs::path& config) -> Status {
    // The install kind is passed explicitly because a program in the build tree is reported as
    // unsupported. The pause is zero to keep the test short.
    auto pid = update::StartInstallerFor({.executable = program, .pid = ended, .pause = std::chrono::milliseconds(0)},
                                         {.kind = update::InstallKind::Deb}, package, config, {"--headless"});
    if (!pid) return pid.error();
    script = *pid;
    return {};
  };
  Offer("auto");
  Start(true);
  ASSERT_TRUE(WaitPhase("installing"));
  // The phase alone says that the script was started. The program's own record appears when the
  // script has brought it back, which is the last link of the chain.
  ASSERT_TRUE(lunvar::test::WaitForFile(program.parent_path() / "program.record"));
  ASSERT_GT(script, 0);
  // The script is a child of this process; waiting for it makes sure its work on the files is over
  // before they are examined.
  ASSERT_EQ(::waitpid(static_cast<pid_t>(script), nullptr, 0), script);

  const fs::path package = root() / "cfg" / "update" / "lunvar-desk_1.0.1_amd64.deb";
  EXPECT_EQ(lunvar::test::ReadRecord(records / "pkexec.record"),
            (std::vector<std::string>{"ended", "pkexec", "dpkg", "-i", package.string()}));
  // The program's path contains a blank, so this also proves that the script passes it on as one
  // word, along with the configuration path and the extra argument.
  EXPECT_EQ(lunvar::test::ReadRecord(program.parent_path() / "program.record"),
            (std::vector<std::string>{program.string(), "--config",
                                      (root() / "cfg" / "config.json").string(), "--headless"}));
  EXPECT_FALSE(fs::exists(package));
  EXPECT_TRUE(app->quitting());
}

TEST_F(UpdateFlow, AnUpdateThatDidNotInstallIsShownAtTheNextStart) {
  std::filesystem::create_directories(root() / "cfg");
  // Written before Start because the app looks for it while starting. The shown text lacks the
  // final line break, so the reason is trimmed.
  lunvar::test::WriteAll(root() / "cfg" / "update-result.txt", "管理员授权已取消\n");
  Offer("auto");
  Start(true);
  const std::string shown = "上次更新未能安装：管理员授权已取消；当前仍为版本 1.0.0";
  // No wait is needed: the failure is reported during start-up, before Start returns.
  ASSERT_EQ(Statuses().size(), 1u);
  EXPECT_EQ(Statuses().back().at("phase").as_string(), "failed");
  EXPECT_EQ(LastMessage(), shown);
  EXPECT_EQ(app->GetUpdateStatus().Message, shown);
  bool logged = false;
  for (const auto& l : app->service().Snapshot().Logs) logged |= l.Level == "error" && l.Message == shown;
  EXPECT_TRUE(logged);
  EXPECT_FALSE(std::filesystem::exists(root() / "cfg" / "update-result.txt")) << "shown once";
  // Not retried at once: the first automatic check waits the full interval.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the usual first check
  EXPECT_TRUE(server->RequestsTo(devserver::CheckVersionPath).empty());
  EXPECT_EQ(Statuses().size(), 1u);
}

TEST_F(UpdateFlow, AServiceErrorIsShownWithItsTextOnARequestedCheck) {
  server->SetVersionAnswer(devserver::VersionReply(401, "token invalid", {}));
  Start(false);
  app->CheckForUpdates("tok");
  ASSERT_TRUE(WaitPhase("failed"));
  // A prefix test: rfind with position 0 can match just at the beginning, so whatever follows the
  // code is left open.
  EXPECT_EQ(LastMessage().rfind("检查更新失败：checkVersion 接口返回 401", 0), 0u) << LastMessage();
}

TEST_F(UpdateFlow, RequestedCheckOfAnAutoPackageAsksThenDownloadsSilentlyWithoutToasts) {
  Offer("auto");
  Start(false);
  app->CheckForUpdates("tok");
  // The package's mode is "auto", yet a check the user asked for still puts the question first.
  ASSERT_TRUE(WaitPhase("confirm", true));
  EXPECT_EQ(LastMessage(), "发现新版本 1.0.1，请在弹窗中确认");
  app->RespondToUpdate(true);
  app->RespondToUpdate(true);  // a second answer is ignored
  ASSERT_TRUE(WaitPhase("installing", false));
  bool sawProgress = false;
  // The whole history is searched, since the download phase is over by now. The dialog must have
  // stayed closed throughout, and progress must have reached 100.
  for (const auto& s : Statuses()) {
    if (s.at("phase").as_string() == "downloading") {
      EXPECT_FALSE(s.at("dialog").as_bool());
      sawProgress |= s.at("progress").as_int64() == 100;
    }
  }
  EXPECT_TRUE(sawProgress);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0].second);  // silent
  EXPECT_EQ(installs[0].first, (root() / "cfg" / "update" / "lunvar-desk_1.0.1_amd64.deb").string());
  EXPECT_TRUE(app->quitting());
  EXPECT_EQ(shell.Actions().back(), "quit");
  // Other toasts may appear here; just the progress ones are ruled out.
  for (const auto& [text, error] : Toasts()) EXPECT_EQ(text.find("正在下载更新 "), std::string::npos);
}

TEST_F(UpdateFlow, BackgroundAutoUpdateToastsEveryQuarterAndHandsOver) {
  // 8 MiB arrives in several blocks, which gives the progress steps room to appear.
  Offer("auto", 8u << 20);
  Start(true);
  ASSERT_TRUE(WaitPhase("installing"));
  std::vector<std::string> texts;
  for (const auto& [text, error] : Toasts()) {
    texts.push_back(text);
    EXPECT_FALSE(error);
  }
  // Progress comes per block, so a quarter can be skipped, but none repeats.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "发现新版本 1.0.1，正在后台更新…");
  EXPECT_EQ(texts.back(), "下载完成，正在应用更新并重启…");
  // Drops the opening and the closing toast, leaving the progress ones. The size check above
  // guarantees that at least one remains.
  std::vector<std::string> quarters(texts.begin() + 1, texts.end() - 1);
  std::vector<std::string> all = {"正在下载更新 25%", "正在下载更新 50%", "正在下载更新 75%",
                                  "正在下载更新 100%"};
  long previous = -1;
  for (const auto& q : quarters) {
    // A text that is not in the list gets index 4 and fails the first check. 25%, 75%, 100% gives
    // 0, 2, 3 and passes; a repeated 50% gives 1 after 1 and fails.
    const long at = std::find(all.begin(), all.end(), q) - all.begin();
    EXPECT_LT(at, 4) << q;
    EXPECT_GT(at, previous) << q;
    previous = at;
  }
  EXPECT_EQ(quarters.back(), "正在下载更新 100%");
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_TRUE(installs[0].second);
}

TEST_F(UpdateFlow, BackgroundManualUpdateShowsTheWindowAndCanBeCancelledDuringTheDownload) {
  // 50 MiB keeps the download running long enough for the second answer to arrive in the middle of
  // it.
  Offer("manual", 50u << 20);
  Start(true);
  ASSERT_TRUE(WaitPhase("confirm", true));
  auto actions = shell.Actions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "show"), actions.end());
  app->RespondToUpdate(true);
  ASSERT_TRUE(WaitPhase("downloading", true));
  // The same call that answers the question cancels the download once it is running.
  app->RespondToUpdate(false);
  ASSERT_TRUE(WaitPhase("", false, "已取消更新"));
  EXPECT_TRUE(installs.empty());
  EXPECT_FALSE(app->quitting());
}

TEST_F(UpdateFlow, ABackgroundDownloadCanBeCancelledToo) {
  // The server stops after 100 of the 300000 bytes, so the run stays in the download phase until
  // something ends it.
  Offer("auto", 300000, false, {.stallAfter = 100});
  adjust = [](Timings& t) { t.downloadLowSpeed = std::chrono::hours(1); };  // no time-out first
  Start(true);
  ASSERT_TRUE(WaitPhase("downloading", false));
  app->RespondToUpdate(false);
  ASSERT_TRUE(WaitPhase("", false, "已取消更新"));
  EXPECT_TRUE(installs.empty());
  EXPECT_FALSE(app->quitting());
}

TEST_F(UpdateFlow, AStalledBackgroundDownloadFailsWithAToast) {
  Offer("auto", 300000, false, {.stallAfter = 100});
  // The same stall as in the cancellation test, but with the scaled low-speed limit left in place,
  // which now ends the download.
  Start(true);
  ASSERT_TRUE(WaitPhase("failed", false));
  EXPECT_EQ(LastMessage(), "更新失败，请稍后重试或前往官网下载");
  ASSERT_FALSE(Toasts().empty());
  // Without a dialog the user gets a general text as an error toast; the dialog variant shows the
  // reason instead.
  EXPECT_EQ(Toasts().back(),
            std::make_pair(std::string("更新失败，请稍后重试或前往官网下载"), true));
  EXPECT_TRUE(installs.empty());
}

TEST_F(UpdateFlow, ManualDownloadShowsOneHundredPercentBeforeInstallingWithItsOwnWindow) {
  Offer("manual");
  Start(true);
  ASSERT_TRUE(WaitPhase("confirm", true));
  app->RespondToUpdate(true);
  ASSERT_TRUE(WaitPhase("installing", false));
  bool sawDone = false;
  // This message is soon replaced by the installing phase, so it is looked for in the history and
  // not waited for.
  for (const auto& s : Statuses()) sawDone |= s.at("message").as_string() == "下载完成，正在应用更新…";
  EXPECT_TRUE(sawDone);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_FALSE(installs[0].second);  // the installer's own windows are allowed
}

TEST_F(UpdateFlow, AFailedDownloadInTheDialogShowsTheReasonAndCanBeClosed) {
  Offer("manual", 1000, /*wrongDigest=*/true);
  Start(true);
  ASSERT_TRUE(WaitPhase("confirm", true));
  app->RespondToUpdate(true);
  ASSERT_TRUE(WaitPhase("failed", true));
  EXPECT_EQ(LastMessage().rfind("下载失败：", 0), 0u) << LastMessage();
  const size_t before = Statuses().size();
  app->RespondToUpdate(false);
  // Closing adds exactly one status before the call returns. The phase remains "failed"; what
  // changes is the dialog flag.
  ASSERT_EQ(Statuses().size(), before + 1);
  EXPECT_FALSE(Statuses().back().at("dialog").as_bool());
  EXPECT_EQ(Statuses().back().at("phase").as_string(), "failed");
  EXPECT_TRUE(installs.empty());
}

TEST_F(UpdateFlow, ClosingWhileAQuestionWaitsEndsTheRunQuietly) {
  Offer("manual");
  Start(true);
  ASSERT_TRUE(WaitPhase("confirm", true));
  // The run is blocked on the question, so shutdown has to release it. An unanswered question
  // counts as a refusal: the package is never requested.
  app->shutdown();
  EXPECT_TRUE(installs.empty());
  EXPECT_TRUE(server->RequestsTo("/pkg/lunvar-desk_1.0.1_amd64.deb").empty());
}

}  // namespace
}  // namespace lunvar::desktop
