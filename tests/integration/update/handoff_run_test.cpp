// The POSIX hand-off script run for real, with fake dpkg, pkexec, dpkg-deb and
// systemctl first on PATH recording how they were called.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "integration/http/loopback.hpp"
#include "support/records.hpp"
#include "update/installer.hpp"

namespace lunvar::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using test::ReadRecord;
using test::WaitForFile;

// Blanks, both quotes, an apostrophe, "$", backquotes, a backslash and a glob:
// none of them may be interpreted on the way to the tools and the program.
const std::string Hostile = "it's \"q\" $HOME `echo x` $(id) \\ *";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A child process that lives until Release(); `reap` false leaves it a zombie.
class Waited {
 public:
  Waited() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    // The child closes its own copy of the write end; with that open, read would never report end
    // of file. It then blocks until the parent closes release_, and leaves through _exit so that
    // the test program's exit handlers and buffered output do not run twice.
    if (pid_ == 0) {
      ::close(fds[1]);
      char c;
      while (::read(fds[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    release_ = fds[1];
  }
  ~Waited() {
    // Reaps a child that Release(false) left as a zombie. After an earlier full Release this does
    // nothing, because release_ is -1 and pid_ is negative.
    Release();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  void Release(bool reap = true) {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (reap && pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      // The sign marks the child as reaped: 1234 becomes -1234, so it is not waited for twice
      // while pid() still gives 1234.
      pid_ = -pid_;
    }
  }
  long pid() const { return pid_ < 0 ? -pid_ : pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// Builds a program, a configuration and a package under hostile names, then lets the script work
// on them. The fake tools write what they were called with into records, and the fake program
// writes its own arguments next to itself; the tests read both back after Run.
class HandOffRun : public testing::Test {
 protected:
  test::ScopedEnv env;
  test::TempDir dir;
  fs::path programDir = dir.path() / ("Program " + Hostile) / "bin";
  fs::path program = programDir / "lunvar desk";
  fs::path confDir = dir.path() / ("conf " + Hostile);
  fs::path updateDir = confDir / "update";
  fs::path package = updateDir / ("lunvar desk " + Hostile + ".deb");
  fs::path config = confDir / "config.json";
  fs::path records = dir.path() / "records";
  fs::path tools = dir.path() / "tools";
  Strings modeArgs = {"--ui", "127.0.0.1:8765", "--ui-allow-remote"};

  void SetUp() override {
    const fs::path fixtures = fs::path(LUNVAR_FIXTURES_DIR) / "update";
    test::InstallProgram(fixtures / "fake-program.sh", program);
    // One script plays the four tools; records and exit codes are kept apart by tool name.
    for (const char* tool : {"dpkg", "pkexec", "dpkg-deb", "systemctl"}) {
      test::InstallProgram(fixtures / "fake-tool.sh", tools / tool);
    }
    fs::create_directories(records);
    fs::create_directories(updateDir);
    std::ofstream(package) << "package";
    // The fakes come first, and the old PATH stays behind them for the ordinary commands of the
    // scripts.
    env.Set("PATH", tools.string() + ":" + std::getenv("PATH"));
    env.Set("FAKE_RECORDS", records.string());
  }

  // Makes a fake return `code`: Fail("dpkg", 2) writes 2 to records/dpkg.exit. The file stays
  // until records is emptied.
  void Fail(const std::string& tool, int code) {
    std::ofstream(records / (tool + ".exit")) << code;
  }
  void Without(const std::string& tool) { fs::remove(tools / tool); }
  Strings Record(const std::string& tool) { return ReadRecord(records / (tool + ".record")); }

  // Runs the hand-off for `waited` and waits for the script to end (a script
  // that never ends is stopped after a minute and fails the test).
  void Run(const Waited& waited, InstallSetup setup, std::function<void()> whileWaiting = {}) {
    // Set before the start so the script and its tools inherit it. The fakes use this pid to put
    // "ended" first in a record once the process is gone.
    env.Set("FAKE_WAIT_PID", std::to_string(waited.pid()));
    auto pid = StartInstallerFor({.executable = program, .pid = waited.pid(), .pause = 0ms}, setup,
                                 package, config, modeArgs);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), *pid);  // its own session, no terminal
    // A caller whose process still lives must release it here, or the script waits on and the
    // deadline strikes.
    if (whileWaiting) whileWaiting();
    int status = 0;
    pid_t ended = 0;
    // WNOHANG gives 0 while the script runs, so the loop goes on for that value; the pid, or -1 on
    // an error, ends it.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         (ended = ::waitpid(static_cast<pid_t>(*pid), &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(*pid), &status, 0);
      // Returns from Run alone; the calling test goes on to its own checks.
      FAIL() << "the hand-off script did not end";
    }
    // Zero is expected after a failed installation too; the failure is told through the result
    // file.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  Strings Restarted() {
    // The program may write its record after the script has ended, so the file is waited for.
    EXPECT_TRUE(WaitForFile(programDir / "program.record"));
    return ReadRecord(programDir / "program.record");
  }
  Strings ExpectedRestart() const {
    Strings args = {program.string(), "--config", config.string()};
    args.insert(args.end(), modeArgs.begin(), modeArgs.end());
    return args;
  }

  Strings Scripts() const {
    Strings names;
    for (const auto& e : fs::directory_iterator(updateDir)) {
      if (e.path().filename().string().rfind("updater-", 0) == 0) names.push_back(e.path());
    }
    return names;
  }
  fs::path ResultFile() const { return confDir / "update-result.txt"; }
};

const InstallSetup AsUser{.kind = InstallKind::Deb};
const InstallSetup AsRoot{.kind = InstallKind::Deb, .asRoot = true};

TEST_F(HandOffRun, AsUserInstallsThroughPkexecAfterTheProgramEndedAndRestartsItTheSameWay) {
  std::ofstream(ResultFile()) << "stale\n";
  Waited waited;
  Run(waited, AsUser, [&] {
    // Give a script that does not wait the chance to install too early.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(records / "pkexec.record"));
    waited.Release();
  });
  // The fake pkexec runs the command it was given, so dpkg leaves a record of its own.
  EXPECT_EQ(Record("pkexec"), (Strings{"ended", "pkexec", "dpkg", "-i", package.string()}));
  EXPECT_EQ(Record("dpkg"), (Strings{"ended", "dpkg", "-i", package.string()}));
  EXPECT_EQ(Restarted(), ExpectedRestart());
  EXPECT_FALSE(fs::exists(package)) << "an installed package is deleted";
  EXPECT_FALSE(fs::exists(ResultFile())) << "a success leaves no failure behind";
  EXPECT_EQ(Scripts(), Strings{});
}

TEST_F(HandOffRun, AsRootRunsDpkgDirectly) {
  Waited waited;
  waited.Release();
  Run(waited, AsRoot);
  EXPECT_EQ(Record("dpkg"), (Strings{"ended", "dpkg", "-i", package.string()}));
  EXPECT_FALSE(fs::exists(records / "pkexec.record"));
  EXPECT_EQ(Restarted(), ExpectedRestart());
  EXPECT_FALSE(fs::exists(ResultFile()));
}

TEST_F(HandOffRun, WaitsForAZombieNoLonger) {
  // The program has ended but nobody reaped it: kill -0 still succeeds on it.
  Waited waited;
  waited.Release(/*reap=*/false);
  // In /proc/PID/stat the state letter follows the name in parentheses, so ") Z " means zombie.
  // The wait is at most 1000 times 5 ms, about 5 seconds.
  for (int i = 0;
       i < 1000 && ReadText("/proc/" + std::to_string(waited.pid()) + "/stat").find(") Z ") ==
                       std::string::npos;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>(waited.pid()), 0), 0);
  // The zombie is reaped by the destructor of `waited`, after Run, so the script has to tell by
  // itself that the program is over.
  Run(waited, AsUser);
  EXPECT_EQ(Record("dpkg"), (Strings{"ended", "dpkg", "-i", package.string()}));
  EXPECT_EQ(Restarted(), ExpectedRestart());
}

TEST_F(HandOffRun, RefusalsAndFailuresRestartTheOldVersionAndSayWhy) {
  struct Case {
    const char* name;
    InstallSetup setup;
    std::function<void()> prepare;
    const char* reason;
  };
  // pkexec itself uses 126 for a dismissed dialog and 127 for a refusal; the other codes are those
  // of dpkg, passed through. The last case must stay last, or the check after the loop, which
  // expects code 1, reads another reason.
  const Case cases[] = {
      {"authorisation dismissed", AsUser, [&] { Fail("pkexec", 126); }, "管理员授权已取消"},
      {"authorisation refused", AsUser, [&] { Fail("pkexec", 127); },
       "未获得管理员授权（被拒绝，或没有可用的认证程序）"},
      {"dpkg fails through pkexec", AsUser, [&] { Fail("dpkg", 2); }, "dpkg 安装失败（退出码 2）"},
      {"dpkg fails as root", AsRoot, [&] { Fail("dpkg", 1); }, "dpkg 安装失败（退出码 1）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also drops the exit codes of the previous case; a kept pkexec.exit of 127 would stop the
    // third case before dpkg ran.
    fs::remove_all(records);
    fs::create_directories(records);
    // Lies outside records. A stale one would let Restarted() succeed without a restart.
    fs::remove(programDir / "program.record");
    fs::remove(ResultFile());
    c.prepare();
    Waited waited;
    waited.Release();
    Run(waited, c.setup);
    EXPECT_EQ(Restarted(), ExpectedRestart());
    EXPECT_TRUE(fs::exists(package)) << "kept after a failed installation";
    EXPECT_THAT(ReadText(ResultFile()), testing::StartsWith(c.reason));
    EXPECT_EQ(Scripts(), Strings{});
  }
  // What the next start shows, once.
  auto shown = TakeInstallResult(config, "1.0.0");
  ASSERT_TRUE(shown.has_value());
  EXPECT_THAT(*shown, testing::StartsWith("上次更新未能安装：dpkg 安装失败（退出码 1），详见 "));
  EXPECT_THAT(*shown, testing::EndsWith("；当前仍为版本 1.0.0"));
  EXPECT_FALSE(TakeInstallResult(config, "1.0.0").has_value());
}

TEST_F(HandOffRun, WithoutPkexecSaysSo) {
  // PATH still contains the system folders, so removing the fake is not enough where a real pkexec
  // is installed.
  if (fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "this system has pkexec";
  Without("pkexec");
  Waited waited;
  waited.Release();
  Run(waited, AsUser);
  EXPECT_FALSE(fs::exists(records / "dpkg.record"));
  EXPECT_EQ(Restarted(), ExpectedRestart());
  EXPECT_EQ(ReadText(ResultFile()), "系统中没有 pkexec，无法取得安装所需的管理员权限\n");
}

TEST_F(HandOffRun, AnOwnPrefixIsUpdatedWithoutElevation) {
  const fs::path prefix = programDir.parent_path();
  Waited waited;
  waited.Release();
  Run(waited, {.kind = InstallKind::User, .prefix = prefix});
  EXPECT_FALSE(fs::exists(records / "pkexec.record"));
  EXPECT_FALSE(fs::exists(records / "dpkg.record"));
  // Guards the index below: entries 0 and 1 are "ended" and the tool name, so entry 3 is the
  // second argument.
  ASSERT_EQ(Record("dpkg-deb").size(), 5u);
  EXPECT_EQ(Record("dpkg-deb")[3], package.string());
  // The package's files replaced the program in the prefix; that one is restarted.
  EXPECT_EQ(ReadText(program), "#!/bin/sh\necho new\n");
  EXPECT_EQ(ReadText(prefix / "share/doc/lunvar-desk/copyright"), "copyright\n");
  EXPECT_FALSE(fs::exists(prefix / "lib")) << "the prefix keeps its own systemd unit";
  EXPECT_FALSE(fs::exists(ResultFile()));
  EXPECT_FALSE(fs::exists(package));
  Strings left;
  for (const auto& e : fs::directory_iterator(updateDir)) left.push_back(e.path().filename());
  EXPECT_EQ(left, Strings{"restarted.log"}) << "no unpacked tree, install log or script stays";
}

TEST_F(HandOffRun, UnderItsUserServiceTheUnitIsRestarted) {
  Waited waited;
  waited.Release();
  InstallSetup setup = AsUser;
  setup.systemdUnit = "lunvar-desk.service";
  Run(waited, setup);
  EXPECT_EQ(Record("systemctl"),
            (Strings{"ended", "systemctl", "--user", "restart", "lunvar-desk.service"}));
  EXPECT_FALSE(fs::exists(programDir / "program.record"));

  // When systemctl cannot do it, the program is started directly.
  std::ofstream(package) << "package";
  Fail("systemctl", 1);
  Waited again;
  again.Release();
  Run(again, setup);
  EXPECT_EQ(Restarted(), ExpectedRestart());
}

TEST_F(HandOffRun, FailuresToStartLeaveNoScript) {
  Waited waited;
  waited.Release();
  // Called directly because Run asserts that the start succeeds.
  auto r = StartInstallerFor({.executable = program, .pid = waited.pid(), .pause = 0ms}, AsUser,
                             updateDir / "missing.deb", config, {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::HasSubstr("missing.deb"));
  EXPECT_EQ(Scripts(), Strings{});
}

TEST(CurrentProcess, IsThisProgram) {
  auto p = CurrentProcess();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(p->executable.filename(), "update_handoff_test");
  EXPECT_EQ(p->pause, std::chrono::seconds(1));
}

TEST(ClassifyInstall, Table) {
  struct Case {
    const char* exe;
    bool listed, users;
    InstallKind kind;
    const char* prefix;
  } cases[] = {
      {"/usr/bin/lunvar-desk", true, false, InstallKind::Deb, ""},
      {"/home/u/.local/bin/lunvar-desk", false, true, InstallKind::User, "/home/u/.local"},
      {"/opt/lunvar/bin/lunvar-desk", false, false, InstallKind::Unsupported, ""},
      {"/home/u/src/build/src/lunvar-desk", false, true, InstallKind::Unsupported, ""},
  };
  for (const Case& c : cases) {
    // The two flags are passed in, so no file has to exist. A user install needs a bin folder:
    // /home/u/.local/bin gives the prefix /home/u/.local, while build/src gives none.
    InstallSetup s = ClassifyInstall(c.exe, c.listed, c.users);
    EXPECT_EQ(s.kind, c.kind) << c.exe;
    EXPECT_EQ(s.prefix, c.prefix) << c.exe;
  }
  // The tests run from the build tree: not an install that can update itself.
  EXPECT_EQ(ThisInstall().kind, InstallKind::Unsupported);
}

TEST(TakeInstallResult, OnlyARegularFileCounts) {
  test::TempDir dir;
  const fs::path config = dir.path() / "config.json";
  EXPECT_FALSE(TakeInstallResult(config, "1.0.0").has_value());
  fs::create_directory(InstallResultPath(config));
  EXPECT_FALSE(TakeInstallResult(config, "1.0.0").has_value());
  fs::remove(InstallResultPath(config));
  // Opening a FIFO for reading normally blocks until a writer appears, hence the check below.
  ASSERT_EQ(::mkfifo(InstallResultPath(config).c_str(), 0600), 0);
  EXPECT_FALSE(TakeInstallResult(config, "1.0.0").has_value());  // and does not hang
  fs::remove(InstallResultPath(config));
  // A file with no text still reports a failure, with an unknown cause.
  std::ofstream(InstallResultPath(config)) << "\n";
  EXPECT_EQ(TakeInstallResult(config, "2.0").value_or(""),
            "上次更新未能安装：原因不明；当前仍为版本 2.0");
}

}  // namespace
}  // namespace lunvar::update
