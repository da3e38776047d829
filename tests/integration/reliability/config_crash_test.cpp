// Crash safety of the configuration file: a child process saves one
// configuration after another while the parent kills it (SIGKILL) at random
// moments, many times. After every kill the file loads as the last
// configuration whose Save had returned, or as the one being saved, and
// never as anything else or broken.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "platform/files/files.hpp"
#include "support/temp_home.hpp"

namespace lunvar::test {
namespace {

// Configuration number k: a token, and lists whose length changes with k so
// that consecutive files differ in size (a torn write would show).
config::Config Generation(int k) {
  config::Config c = config::Default();
  c.ClientID = "0123456789abcdef0123456789abcdef";
  c.Token = "crash-token-" + std::to_string(k);
  c.Accent = "gen-" + std::to_string(k);
  for (int i = 0; i < 5 + k % 40; ++i) {
    c.Servers.push_back({"s" + std::to_string(i), std::string(40 + k % 17, 'n'), "host" + std::to_string(i) + ":5432"});
    c.Blacklist.push_back("192.0." + std::to_string(i % 256) + ".0/24");
  }
  return c;
}

int GenerationOf(const config::Config& c) {
  return c.Accent.rfind("gen-", 0) == 0 ? std::stoi(c.Accent.substr(4)) : -1;
}

// Saves generations from `first` on, reporting each finished one on `report`.
[[noreturn]] void SaveForever(const std::filesystem::path& path, int first, int report) {
  for (int k = first;; ++k) {
    if (!config::Save(path, Generation(k)).ok()) ::_exit(3);
    if (::write(report, &k, sizeof k) != sizeof k) ::_exit(4);
  }
}

using ConfigCrashTest = TempHome;

TEST_F(ConfigCrashTest, EveryKillLeavesTheOldOrTheNewConfiguration) {
  const std::filesystem::path path = root() / "LunvarDesk" / "config.json";
  ASSERT_TRUE(config::Save(path, Generation(0)).ok());  // also makes the token key
  constexpr int kKills = 200;
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayUs(0, 4000);
  int current = 0, ahead = 0, tmpLeft = 0, saves = 0;

  for (int kill = 0; kill < kKills; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill) + ", seed " + std::to_string(seed));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      SaveForever(path, current + 1, fds[1]);
    }
    ::close(fds[1]);
    // A random moment: before the first save, in the middle of one, or between two.
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself: " << status;

    int done = current, k = 0;
    while (::read(fds[0], &k, sizeof k) == sizeof k) done = k;
    ::close(fds[0]);
    saves += done - current;

    const config::Loaded loaded = config::Load(path);
    ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().text();
    ASSERT_EQ(loaded.notice, "");
    const int found = GenerationOf(loaded.config);
    ASSERT_TRUE(found == done || found == done + 1)
        << "the file holds generation " << found << ", the last finished save was " << done;
    ASSERT_EQ(loaded.config, Generation(found)) << "generation " << found << " came back changed";
    ahead += found == done + 1;
    // The file, its lock and at most the temporary file of the save just
    // interrupted: the next save removes it.
    int temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
      const std::string name = e.path().filename().string();
      if (platform::files::IsTemporaryNameOf(path, name)) {
        ++temporaries;
        continue;
      }
      ASSERT_TRUE(e.path() == path || name == "config.json.lock") << e.path();
    }
    ASSERT_LE(temporaries, 1);
    tmpLeft += temporaries;
    current = found;
  }
  std::cout << kKills << " kills, " << saves << " saves finished, " << tmpLeft
            << " kills left a temporary file, " << ahead
            << " found the file one save ahead of its report (seed " << seed << ")\n";
  RecordProperty("saves", saves);
  RecordProperty("tmpLeft", tmpLeft);
}

}  // namespace
}  // namespace lunvar::test
