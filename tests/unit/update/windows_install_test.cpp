// The Windows install kind and hand-off values, on real folders. Built for
// Linux and for Windows (run under Wine): only std::filesystem is involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "update/installer.hpp"

namespace lunvar::update {
namespace {

namespace fs = std::filesystem;

// u8string gives UTF-8 on both systems, whereas string() depends on the platform's narrow
// encoding. Its char8_t characters do not convert to std::string, hence the copy through a cast.
std::string Utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The char8_t pointer makes the path read the bytes as UTF-8; a plain char pointer would be read
// in the platform's narrow encoding.
fs::path U8(const char* utf8) {
  return fs::path(reinterpret_cast<const char8_t*>(utf8));
}

// Creates missing parent folders first, since a stream does not. The temporary stream closes at
// the end of the statement, so the file is complete on return.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

// A fresh folder with blanks, an apostrophe and Chinese in its name.
class ProgramFolder : public testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           U8(("更新 O'Brien-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
               "-" + testing::UnitTest::GetInstance()->current_test_info()->name())
                  .c_str());
    // Clears what an interrupted run with the same seed and test name may have left.
    fs::remove_all(root);
    dir = root / U8("程序 目录");
    exe = dir / "lunvar-desk.exe";
    Touch(exe);
  }
  void TearDown() override {
    // With an error code remove_all reports instead of throwing, so a file still in use does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, dir, exe;
};

// Each step adds one near miss to the same folder and expects Portable again, so only the last
// file can be what turns the answer to Inno.
TEST_F(ProgramFolder, InnoOnlyWithTheUninstallerFileBesideTheProgram) {
  EXPECT_EQ(ClassifyWindowsInstall(exe), InstallKind::Portable);  // the .zip unpacked
  Touch(root / "unins000.exe");                                   // one folder up: not ours
  EXPECT_EQ(ClassifyWindowsInstall(exe), InstallKind::Portable);
  fs::create_directories(dir / "unins000.exe");  // a folder of that name
  EXPECT_EQ(ClassifyWindowsInstall(exe), InstallKind::Portable);
  // The folder has to go, as a file of the same name is created further down.
  fs::remove(dir / "unins000.exe");
  Touch(dir / "unins001.exe");  // another setup's uninstaller number
  EXPECT_EQ(ClassifyWindowsInstall(exe), InstallKind::Portable);
  Touch(dir / "unins000.exe");
  EXPECT_EQ(ClassifyWindowsInstall(exe), InstallKind::Inno);
  EXPECT_EQ(InstallKindName(InstallKind::Inno), "inno");
  EXPECT_EQ(InstallKindName(InstallKind::Portable), "portable");
}

TEST_F(ProgramFolder, HandOffValuesNameTheProgramFolderAndFile) {
  const fs::path installer = dir / "update" / "Setup 1.2.exe";
  const fs::path config = root / U8("配置's") / "config.json";
  // The installer gets the folder of the running program, so an update lands where the old version
  // was. The flag `true` must reach InstallerArguments unchanged.
  auto h = WindowsHandOff({.executable = exe, .pid = 4242}, installer, config, true,
                          {"--ui", "127.0.0.1:0"});
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->pidToWait, 4242);
  EXPECT_EQ(h->installer, Utf8(installer));
  EXPECT_EQ(h->currentExe, Utf8(exe));
  EXPECT_EQ(h->installerArgs, InstallerArguments(Utf8(dir), "lunvar-desk.exe", true));
  EXPECT_THAT(h->installerArgs, testing::Contains("/DIR=" + Utf8(dir)));
  // The configuration comes first as a single "-config=" argument, followed by the caller's own
  // arguments in their order.
  EXPECT_EQ(h->restartArgs,
            (std::vector<std::string>{"-config=" + Utf8(config), "--ui", "127.0.0.1:0"}));
}

TEST_F(ProgramFolder, ScriptIsRemovedWhenPowerShellCannotStart) {
  const fs::path installer = dir / "update" / "Setup.exe";
  Touch(installer);
  // This path does not exist, so the start fails after the installer is already in place.
  auto pid = StartPowerShellHandOff({.executable = exe, .pid = 1}, dir / "no-such-powershell.exe",
                                    installer, dir / "config.json", false, {});
  ASSERT_FALSE(pid.ok());
  EXPECT_THAT(pid.error().text(), testing::HasSubstr("start "));
  // The installer must be the only thing left in its folder, whatever name the script had.
  for (const auto& entry : fs::directory_iterator(installer.parent_path())) {
    EXPECT_EQ(entry.path().filename(), "Setup.exe") << "left behind: " << Utf8(entry.path());
  }
}

// Both sides are built from the same path pieces, so the comparison does not depend on the
// platform's separator. The script path stays one element after "-File", blanks included and
// without quotes.
TEST(WindowsPowerShell, UnderSystemRootWithAHiddenFileRun) {
  EXPECT_EQ(
      WindowsPowerShell(fs::path("C:") / "Windows"),
      fs::path("C:") / "Windows" / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe");
  EXPECT_EQ(PowerShellArguments(fs::path("C:") / "u" / U8("更新 脚本.ps1")),
            (std::vector<std::string>{"-ExecutionPolicy", "Bypass", "-NoProfile", "-WindowStyle",
                                      "Hidden", "-File",
                                      Utf8(fs::path("C:") / "u" / U8("更新 脚本.ps1"))}));
}

}  // namespace
}  // namespace lunvar::update
