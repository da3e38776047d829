// The Inno Setup script (packaging/windows) against what the hand-off relies
// on. It is compiled only on Windows, so its text is checked here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "update/handoff.hpp"
#include "update/installer.hpp"

namespace lunvar::update {
namespace {

using testing::HasSubstr;
using testing::Not;

std::string Script() {
  std::ifstream in(LUNVAR_INNO_SCRIPT, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(InnoScript, InstallsPerUserWithTheUninstallerBesideTheProgram) {
  const std::string s = Script();
  ASSERT_FALSE(s.empty()) << LUNVAR_INNO_SCRIPT;
  EXPECT_EQ(s.substr(0, 3), "\xEF\xBB\xBF");  // the Chinese names need UTF-8 read as such
  EXPECT_THAT(s, HasSubstr("\r\nPrivilegesRequired=lowest\r\n"));
  EXPECT_THAT(s, HasSubstr("\r\nDefaultDirName={localappdata}\\Programs\\LunvarDesk\r\n"));
  EXPECT_THAT(s, HasSubstr("#define AppVersion \"@LUNVAR_VERSION@\""));
  EXPECT_THAT(s, HasSubstr("#define AppExe \"lunvar-desk.exe\""));
  EXPECT_THAT(s, HasSubstr("Source: \"src\\{#AppExe}\"; DestDir: \"{app}\""));
  EXPECT_THAT(s, HasSubstr("Name: \"{group}\\{#AppName}\"; Filename: \"{app}\\{#AppExe}\""));
  // ClassifyWindowsInstall looks for the uninstaller in the program's folder.
  EXPECT_EQ(InnoUninstaller, "unins000.exe");
  EXPECT_THAT(s, Not(HasSubstr("UninstallFilesDir")));
  EXPECT_THAT(s, Not(HasSubstr("Uninstallable=")));
}

TEST(InnoScript, ReadsEverySwitchOfOursThatTheHandOffPasses) {
  const std::string s = Script();
  const std::set<std::string> innoOwn = {"SP-", "NORESTART", "DIR", "VERYSILENT",
                                         "SUPPRESSMSGBOXES"};
  int ours = 0;
  for (const std::string& arg : InstallerArguments("C:\\P", "lunvar-desk.exe", true)) {
    const std::string name = arg.substr(1, arg.find('=') - 1);
    if (innoOwn.contains(name)) continue;
    ++ours;
    EXPECT_THAT(s, HasSubstr("{param:" + name + "|")) << arg;
  }
  EXPECT_EQ(ours, 2);
  // The marker's value as the hand-off writes it.
  EXPECT_THAT(s, HasSubstr("ExpandConstant('{param:LNVUPDATE|0}') = '1'"));
  // The hand-off script starts the program again; Setup must not start a second one.
  const std::string section = "\r\n[Run]\r\n";
  const std::size_t run = s.find(section);
  ASSERT_NE(run, std::string::npos);
  const std::size_t start = run + section.size();
  const std::string entry = s.substr(start, s.find("\r\n", start) - start);
  EXPECT_THAT(entry, testing::StartsWith("Filename: \"{app}\\{#AppExe}\""));
  EXPECT_THAT(entry, HasSubstr("Check: not IsUpdate"));
  EXPECT_THAT(s, HasSubstr("RestartApplications=no"));
}

}  // namespace
}  // namespace lunvar::update
