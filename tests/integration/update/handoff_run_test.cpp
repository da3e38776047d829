#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "integration/http/loopback.hpp"
#include "update/installer.hpp"

namespace lunvar::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Blanks, both quotes, an apostrophe, "$", backquotes, a backslash and a glob:
// none of them may be interpreted on the way to the installer and the program.
const std::string Hostile = "it's \"q\" $HOME `echo x` $(id) \\ *";

std::vector<std::string> ReadRecord(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(all.substr(start, nul - start));
  }
  return fields;
}

// The restarted program runs in the background of the script; waits for its record.
bool WaitForFile(const fs::path& p) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (fs::exists(p)) return true;
  }
  return false;
}

void Install(const fs::path& fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(fixture, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// A child process that lives until Release(), then is reaped.
class Waited {
 public:
  Waited() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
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
  ~Waited() { Release(); }
  void Release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }
  long pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

class HandOffRun : public testing::Test {
 protected:
  test::ScopedEnv env;
  test::TempDir dir;
  fs::path programDir = dir.path() / ("Program " + Hostile);
  fs::path program = programDir / "lunvar desk";
  fs::path updateDir = dir.path() / ("conf " + Hostile) / "update";
  fs::path installer = updateDir / ("Setup " + Hostile + ".exe");
  fs::path config = dir.path() / ("conf " + Hostile) / "config.json";

  void SetUp() override {
    const fs::path fixtures = fs::path(LUNVAR_FIXTURES_DIR) / "update";
    Install(fixtures / "fake-program.sh", program);
    Install(fixtures / "fake-installer.sh", installer);
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);  // as downloaded
  }

  // Runs the hand-off for `waited` and waits for the script to end.
  void Run(const Waited& waited, bool silent, std::function<void()> whileWaiting = {}) {
    env.Set("FAKE_WAIT_PID", std::to_string(waited.pid()));
    auto pid = StartInstallerFor({.executable = program, .pid = waited.pid(), .pause = 0ms},
                                 installer, config, silent);
    ASSERT_TRUE(pid.ok()) << pid.error().text();
    EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), *pid);  // its own session, no terminal
    if (whileWaiting) whileWaiting();
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(*pid), &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::vector<std::string> Scripts() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(updateDir)) {
      if (e.path().filename().string().rfind("updater-", 0) == 0) names.push_back(e.path());
    }
    return names;
  }
};

TEST_F(HandOffRun, InstallerAndRestartGetHostilePathsUnchanged) {
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "with windows");
    Install(fs::path(LUNVAR_FIXTURES_DIR) / "update" / "fake-installer.sh", installer);
    fs::remove(programDir / "program.record");
    fs::remove(updateDir / "installer.record");
    Waited waited;
    Run(waited, silent, [&] {
      // Give a script that does not wait the chance to run the installer too early.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(fs::exists(updateDir / "installer.record"));
      waited.Release();
    });

    std::vector<std::string> expected = {"gone",
                                         "/dev/null",
                                         installer.string(),
                                         "/SP-",
                                         "/NORESTART",
                                         "/LNVUPDATE=1",
                                         "/DIR=" + programDir.string(),
                                         "/UPDATEEXE=lunvar desk"};
    if (silent) expected.insert(expected.end(), {"/VERYSILENT", "/SUPPRESSMSGBOXES"});
    EXPECT_EQ(ReadRecord(updateDir / "installer.record"), expected);

    ASSERT_TRUE(WaitForFile(programDir / "program.record"));
    EXPECT_EQ(ReadRecord(programDir / "program.record"),
              (std::vector<std::string>{program.string(), "-config=" + config.string()}));
    EXPECT_FALSE(fs::exists(installer)) << "a successful installer is deleted";
    EXPECT_EQ(Scripts(), std::vector<std::string>{});
  }
}

TEST_F(HandOffRun, RestartsTheProgramWhateverTheInstallerDid) {
  // An interpreter that counts the attempts and fails as an unstartable program does (127).
  const fs::path unstartable = dir.path() / "unstartable";
  std::ofstream(unstartable) << "#!/bin/sh\necho run >>\"${1%/*}/attempts\"\nexit 127\n";
  fs::permissions(unstartable, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"installer fails", [&] { std::ofstream(updateDir / "exit-code") << "3"; }, 1},
      {"installer cannot start",
       [&] { std::ofstream(installer) << "#!" << unstartable.string() << "\n"; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    fs::remove(programDir / "program.record");
    fs::remove(updateDir / "attempts");
    Waited waited;
    waited.Release();
    Run(waited, true);
    ASSERT_TRUE(WaitForFile(programDir / "program.record"));
    EXPECT_EQ(ReadRecord(programDir / "program.record"),
              (std::vector<std::string>{program.string(), "-config=" + config.string()}));
    EXPECT_TRUE(fs::exists(installer)) << "kept after a failed installation";
    std::ifstream attempts(updateDir / "attempts");
    std::size_t runs = 0;
    for (std::string line; std::getline(attempts, line);) ++runs;
    EXPECT_EQ(runs, c.attempts);
    EXPECT_EQ(Scripts(), std::vector<std::string>{});
  }
}

TEST_F(HandOffRun, FailuresToStartLeaveNoScript) {
  Waited waited;
  waited.Release();
  auto r = StartInstallerFor({.executable = program, .pid = waited.pid(), .pause = 0ms},
                             updateDir / "missing.exe", config, true);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().text(), testing::HasSubstr("missing.exe"));
  EXPECT_EQ(Scripts(), std::vector<std::string>{});
}

TEST(CurrentProcess, IsThisProgram) {
  auto p = CurrentProcess();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->pid, ::getpid());
  EXPECT_EQ(p->executable.filename(), "update_handoff_test");
  EXPECT_EQ(p->pause, std::chrono::seconds(1));
}

}  // namespace
}  // namespace lunvar::update
