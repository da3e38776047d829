// The configuration and the files facility on Windows: the %APPDATA% rule,
// UTF-16 paths with Chinese folder names, atomic replacement, the import.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/utf8_path.hpp"
#include "config/config.hpp"
#include "platform/files/files.hpp"

namespace lunvar {
namespace {
namespace fs = std::filesystem;
namespace files = platform::files;

// A fresh folder below the temp folder whose name is Chinese.
class ChineseFolder : public testing::Test {
 protected:
  void SetUp() override {
    auto temp = files::UserFolder(files::Folder::Temp);
    ASSERT_TRUE(temp.ok()) << temp.error().text();
    // The seed is the only varying part and may repeat, so the removal below clears what an
    // earlier run left behind.
    root = *temp / fs::path("隧道测试-" +
                            std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::error_code ec;
    fs::remove_all(root, ec);
    ASSERT_TRUE(files::MakeFolders(root / "配置").ok());
    dir = root / "配置";
  }
  void TearDown() override {
    // Collects the error instead of throwing, so failing to clean up does not fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir;
};

TEST(WindowsFolders, ConfigurationIsAppDataLunvarDesk) {
  const char* appdata = std::getenv("APPDATA");
  ASSERT_NE(appdata, nullptr);
  auto path = config::Path();
  ASSERT_TRUE(path.ok()) << path.error().text();
  // The expected path is built from the environment variable itself, so the test holds for any
  // user profile.
  EXPECT_EQ(*path, fs::path(appdata) / "LunvarDesk" / "config.json");
  // Where these folders lie depends on the machine, so they only have to resolve to absolute
  // paths.
  for (auto which : {files::Folder::Data, files::Folder::Downloads, files::Folder::Temp}) {
    auto folder = files::UserFolder(which);
    ASSERT_TRUE(folder.ok()) << folder.error().text();
    EXPECT_TRUE(folder->is_absolute()) << folder->string();
  }
}

TEST_F(ChineseFolder, ReplaceReadAndStaleTemporaries) {
  const fs::path file = dir / "文件.json";
  ASSERT_TRUE(files::ReplaceFile(file, "one").ok());
  ASSERT_TRUE(files::ReplaceFile(file, "二").ok());  // MoveFileExW over an existing file
  auto read = files::ReadFile(file, 1024);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, "二");

  // Reused for the three failing reads. Each expects a different reason, so a value left over from
  // the call before would be noticed.
  files::ReadFault fault{};
  EXPECT_FALSE(files::ReadFile(dir / "missing", 1024, &fault).ok());
  EXPECT_EQ(fault, files::ReadFault::Missing);
  EXPECT_FALSE(files::ReadFile(dir, 1024, &fault).ok());
  EXPECT_EQ(fault, files::ReadFault::NotRegular);
  // The content is one Chinese character, three bytes in UTF-8, so a limit of 1 is exceeded. The
  // limit makes the read fail; it does not cut the content short.
  EXPECT_FALSE(files::ReadFile(file, 1, &fault).ok());
  EXPECT_EQ(fault, files::ReadFault::TooLarge);

  // CreateFile never replaces, unlike ReplaceFile, and callers recognise this case through
  // AlreadyExists instead of by its text.
  auto again = files::CreateFile(file, "x");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(files::AlreadyExists(again.error()));

  fs::path stale = file;
  // += appends to the name without a separator, giving "文件.json.0123456789abcdef.tmp" beside the
  // file; the / operator would have made it a child.
  stale += ".0123456789abcdef.tmp";
  ASSERT_TRUE(files::CreateFile(stale, "").ok());
  // Takes the final file's path and clears its leftovers, but must leave the file itself alone.
  files::RemoveStaleTemporaries(file);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(ChineseFolder, PartsAndLock) {
  fs::path made;
  // The chosen name comes back in `made` together with an open descriptor, which the caller has to
  // close.
  auto fd = files::CreateUnique(dir, "下载-", ".part", made);
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  EXPECT_EQ(made.parent_path(), dir);
  auto n = files::Write(*fd, "abc");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  // Closed before reading and renaming, since Windows normally refuses to rename a file that is
  // still open.
  ASSERT_TRUE(files::Close(*fd).ok());
  std::string seen;
  // The content may arrive in several blocks, so they are appended.
  ASSERT_TRUE(files::ReadBlocks(made, [&](std::string_view b) { seen += b; }).ok());
  EXPECT_EQ(seen, "abc");
  ASSERT_TRUE(files::Rename(made, dir / "完成").ok());
  EXPECT_TRUE(fs::exists(dir / "完成"));

  // No config.json exists in this folder, so the lock must not depend on the file it stands
  // beside.
  auto lock = files::FileLock::Beside(dir / "config.json");
  ASSERT_TRUE(lock.ok()) << lock.error().text();
}

// The program keeps paths as UTF-8 text; Utf8Path makes the same path again
// (a plain std::string would be widened byte by byte on Windows).
TEST_F(ChineseFolder, PathsRoundTripThroughUtf8Text) {
  const fs::path file = dir / "文件.json";
  ASSERT_TRUE(files::ReplaceFile(file, "x").ok());
  const std::string text = file.string();
  EXPECT_EQ(Utf8Path(text), file);
  EXPECT_TRUE(files::ReadFile(Utf8Path(text), 16).ok());
}

TEST_F(ChineseFolder, SaveLoadAndImport) {
  // SetUp does not create this subfolder; the first Save has to.
  const fs::path path = dir / "子目录" / "config.json";
  config::Config cfg = config::Default();
  cfg.Blacklist = {"192.0.2.0/24", "2001:db8::1"};
  cfg.Theme = "dark";
  std::string notice;
  ASSERT_TRUE(config::Save(path, cfg, &notice).ok());
  EXPECT_TRUE(notice.empty());
  auto loaded = config::Load(path);
  ASSERT_TRUE(loaded.status.ok()) << loaded.status.error().text();
  EXPECT_EQ(loaded.config, cfg);

  // A token is stored protected and comes back.
  config::Config withToken = cfg;
  withToken.Token = "abc123";
  ASSERT_TRUE(config::Save(path, withToken).ok());
  // Looks at the raw bytes on disk, because Load would show the readable token either way.
  EXPECT_EQ(files::ReadFile(path, 1 << 20)->find("abc123"), std::string::npos);
  EXPECT_EQ(config::Load(path).config, withToken);

  // A plain token written by hand loads as it is; the next save protects it.
  {
    // The inner block closes the stream, so the text is on disk before Load reads it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << R"({"token":"tok42","servers":[{"id":"a","name":"甲","address":"127.0.0.1:5432"}]})";
  }
  auto plain = config::Load(path);
  ASSERT_TRUE(plain.status.ok()) << plain.status.error().text();
  EXPECT_EQ(plain.config.Token, "tok42");
  // Saving what was just loaded is enough to turn a readable token into a protected one, without
  // the user entering it again.
  ASSERT_TRUE(config::Save(path, plain.config).ok());
  EXPECT_EQ(files::ReadFile(path, 1 << 20)->find("tok42"), std::string::npos);
  EXPECT_EQ(config::Load(path).config.Token, "tok42");

  // The import supplies the token, while the client id, which the text does not mention, is kept
  // from the configuration passed in.
  auto imported = config::ParseImport("server_addr: 198.51.100.7:7000\nauth_token: xyz\n", cfg);
  ASSERT_TRUE(imported.ok()) << imported.error().text();
  EXPECT_EQ(imported->Token, "xyz");
  EXPECT_EQ(imported->ClientID, cfg.ClientID);
}

// An address may carry a prefix length, at most 32 for IPv4 and 128 for IPv6. Blanks, zone names,
// host names and leading zeros are refused, in the length as well: "/24" passes and "/024" does
// not.
TEST(ValidIP, TheSameRuleAsOnLinux) {
  for (const char* good : {"192.0.2.1", "192.0.2.0/24", "::1", "2001:db8::/32", "0.0.0.0/0"})
    EXPECT_TRUE(config::ValidIP(good)) << good;
  // "192.0.2" and "01.2.3.4": the Windows parser takes them, the rule does not.
  for (const char* bad : {"", " 192.0.2.1", "192.0.2.1/33", "::1/129", "fe80::1%1", "192.0.2.1/024",
                          "host", "192.0.2", "01.2.3.4"})
    EXPECT_FALSE(config::ValidIP(bad)) << bad;
}

}  // namespace
}  // namespace lunvar
