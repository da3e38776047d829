/*
 * Checks the vault backend that keeps a 32-byte key in a file below the user's data folder: when
 * the key appears, where it goes, which modes it gets and how a foreign or damaged key is
 * reported. The tests call Protect, Unprotect and KeyDirectory, then look at the file itself
 * inside a temporary data home. The folder follows the environment at the time of the call, so a
 * test can switch to another key by changing XDG_DATA_HOME. The last test forks, because key
 * creation must hold up between processes.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/vault/vault.hpp"
#include "support/temp_home.hpp"

namespace lunvar::platform::vault {
namespace {
namespace fs = std::filesystem;
using lunvar::test::Mode;
using lunvar::test::ReadAll;
using lunvar::test::WriteAll;

class Vault : public lunvar::test::TempHome {
 protected:
  fs::path keyFile() const { return dataHome() / "LunvarDesk" / "token.key"; }
};

TEST_F(Vault, CreatesThePrivateKeyOnFirstProtectOnly) {
  // Unprotect never creates a key.
  auto none = Unprotect("lvp1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==");
  ASSERT_FALSE(none.ok());
  EXPECT_FALSE(fs::exists(dataHome()));

  ::umask(022);
  // Under umask 022 a plain 0666 file becomes 0644 and a 0777 folder 0755, so the 0600 and 0700
  // below must come from modes the vault asks for itself.
  ASSERT_TRUE(Protect("t").ok());
  EXPECT_EQ(fs::file_size(keyFile()), 32u);
  EXPECT_EQ(Mode(keyFile()), 0600u);
  EXPECT_EQ(Mode(keyFile().parent_path()), 0700u);
  EXPECT_EQ(Mode(dataHome()), 0700u);  // missing parents are private too
  // No temporary file is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(keyFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);

  const std::string key = ReadAll(keyFile());
  ASSERT_TRUE(Protect("u").ok());
  EXPECT_EQ(ReadAll(keyFile()), key) << "the key is created once";
}

TEST_F(Vault, KeyFolderFollowsTheEnvironment) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied at once, because a later getpwuid call may overwrite the record that pw points to.
  const std::string db = pw->pw_dir;
  const struct {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // empty: an error
  } cases[] = {
      {"/x/data", "/h", "/x/data/LunvarDesk"},
      {std::nullopt, "/h", "/h/.local/share/LunvarDesk"},
      {"", "/h", "/h/.local/share/LunvarDesk"},
      {"relative/data", "/h", "/h/.local/share/LunvarDesk"},
      // Without a usable HOME: the home folder of the password database.
      {std::nullopt, std::nullopt, db + "/.local/share/LunvarDesk"},
      {std::nullopt, "relative-home", db + "/.local/share/LunvarDesk"},
  };
  for (const auto& c : cases) {
    SetEnv("XDG_DATA_HOME", c.xdg);
    SetEnv("HOME", c.home);
    auto dir = KeyDirectory();
    ASSERT_TRUE(dir.ok()) << dir.error().text();
    EXPECT_EQ(dir->string(), c.want);
  }
}

// What only this backend can get wrong; the common cases are in vault_text_test.cpp.
TEST_F(Vault, RefusesWhatItCannotRecover) {
  auto good = Protect("secret-token");
  ASSERT_TRUE(good.ok());
  auto u = Unprotect("lvp1:AAAA");  // shorter than nonce + tag
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "受保护的 Token 格式无效");

  // Another user's key (another data folder with a key of its own).
  SetEnv("XDG_DATA_HOME", (root() / "other").string());
  auto other = Unprotect(*good);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(),
            "本机没有 Token 密钥: " + (root() / "other/LunvarDesk/token.key").string());
  // This creates a key in the other folder, so the same text now gets past the missing-key error
  // and fails on decryption instead.
  ASSERT_TRUE(Protect("x").ok());
  other = Unprotect(*good);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), "Token 解密失败: 密钥不符或内容已损坏");
}

TEST_F(Vault, AKeyFileOfTheWrongSizeIsAnErrorAndKept) {
  // Five bytes instead of 32. Replacing the file would lose the key for good, so both calls must
  // fail and leave it as it is.
  WriteAll(keyFile(), "short");
  auto p = Protect("t");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().text(), "Token 密钥文件无效（应为 32 字节）: " + keyFile().string());
  EXPECT_FALSE(Unprotect("lvp1:" + std::string(40, 'A')).ok());
  EXPECT_EQ(ReadAll(keyFile()), "short");
}

// Processes that create the key at the same moment end up with one key.
TEST_F(Vault, ConcurrentFirstUseSharesOneKey) {
  constexpr int kChildren = 8;
  // Children block reading this pipe until its last write end is closed. Each child closes its own
  // copy first, or the end of file would not come.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  std::vector<int> outputs;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released when the parent closes the gate
      auto p = Protect("token-" + std::to_string(i));
      const std::string text = p.ok() ? *p : "ERROR " + p.error().text();
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    pids.push_back(pid);
    outputs.push_back(out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (int i = 0; i < kChildren; ++i) {
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(outputs[i], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(outputs[i]);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent decrypts with the key left on disk. Had two children used different keys, the
    // texts made with the lost one would fail here, as would an "ERROR" text.
    auto u = Unprotect(text);
    ASSERT_TRUE(u.ok()) << text << ": " << (u.ok() ? "" : u.error().text());
    EXPECT_EQ(*u, "token-" + std::to_string(i));
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(keyFile().parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "only the key file remains";
}

}  // namespace
}  // namespace lunvar::platform::vault
