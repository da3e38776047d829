#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "update/handoff.hpp"

namespace lunvar::update {
namespace {

using testing::HasSubstr;

TEST(QuotePowerShell, DoublesEverySingleQuoteKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "''"},
      {R"(C:\Program Files\Lunvar)", R"('C:\Program Files\Lunvar')"},
      {"O'Brien's", "'O''Brien''s'"},
      {"$env:x `n \"q\"", "'$env:x `n \"q\"'"},
      {"O\u2019Brien \u2018a\u201a\u201b",
       "'O\u2019\u2019Brien \u2018\u2018a\u201a\u201a\u201b\u201b'"},
      {"\u201c\u201d", "'\u201c\u201d'"},  // double typographic quotes are plain characters there
  };
  for (auto [in, out] : cases) EXPECT_EQ(QuotePowerShell(in), out) << in;
}

TEST(QuoteWindowsArg, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", R"("")"},
      {"/SP-", "/SP-"},
      {R"(C:\dir\file)", R"(C:\dir\file)"},
      {R"(C:\my dir\file)", R"("C:\my dir\file")"},
      {"a\tb", "\"a\tb\""},
      {R"(/DIR=C:\my dir\)", R"("/DIR=C:\my dir\\")"},
      {R"(/DIR=C:\dir\)", R"(/DIR=C:\dir\)"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b c)", R"("a\\\\\"b c")"},
      {R"(O'Brien)", R"(O'Brien)"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(QuoteWindowsArg(in), out) << in;
}

TEST(QuoteShell, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "''"},
      {"/opt/lunvar", "'/opt/lunvar'"},
      {"it's", R"('it'\''s')"},
      {"$HOME `id` \"q\" \\ *", "'$HOME `id` \"q\" \\ *'"},
      {"a\nb", "'a\nb'"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(QuoteShell(in), out) << in;
}

TEST(InstallerArguments, SilentAddsTwoSwitchesAtTheEnd) {
  const std::vector<std::string> loud = {"/SP-", "/NORESTART", "/LNVUPDATE=1",
                                         R"(/DIR=C:\Program Files\Lunvar)",
                                         "/UPDATEEXE=LunvarDesk.exe"};
  EXPECT_EQ(InstallerArguments(R"(C:\Program Files\Lunvar)", "LunvarDesk.exe", false), loud);
  std::vector<std::string> silent = loud;
  silent.insert(silent.end(), {"/VERYSILENT", "/SUPPRESSMSGBOXES"});
  EXPECT_EQ(InstallerArguments(R"(C:\Program Files\Lunvar)", "LunvarDesk.exe", true), silent);
}

HandOff WindowsHandOff() {
  return HandOff{
      .pidToWait = 4242,
      .installer = R"(C:\Users\O'Brien\App Data\LunvarDesk\update\Setup 1.2.exe)",
      .currentExe = R"(C:\Program Files\Lunvar's Desk\LunvarDesk.exe)",
      .installerArgs =
          InstallerArguments(R"(C:\Program Files\Lunvar's Desk)", "LunvarDesk.exe", true),
      .restartArgs = {RestartArgument(R"(C:\Users\O'Brien\App Data\LunvarDesk\config.json)")},
  };
}

TEST(PowerShellScript, HeaderQuotesEveryValueTwice) {
  const std::string script = PowerShellScript(WindowsHandOff());
  const std::string header =
      "\xEF\xBB\xBF"
      "param([switch]$Elevated)\n"
      "$pidToWait = 4242\n"
      "$installer = 'C:\\Users\\O''Brien\\App Data\\LunvarDesk\\update\\Setup 1.2.exe'\n"
      "$currentExe = 'C:\\Program Files\\Lunvar''s Desk\\LunvarDesk.exe'\n"
      "$installerArgs = '/SP-', '/NORESTART', '/LNVUPDATE=1', "
      "'\"/DIR=C:\\Program Files\\Lunvar''s Desk\"', '/UPDATEEXE=LunvarDesk.exe', "
      "'/VERYSILENT', '/SUPPRESSMSGBOXES'\n"
      "$restartArgs = '\"-config=C:\\Users\\O''Brien\\App Data\\LunvarDesk\\config.json\"'\n";
  ASSERT_EQ(script.substr(0, header.size()), header);

  const std::string body = script.substr(header.size());
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
  for (std::size_t i = body.find('\n'); i != std::string::npos; i = body.find('\n', i + 1)) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(body[i - 1], '\r') << "bare line feed at " << i;
  }
  // The steps, in order.
  std::size_t at = 0;
  for (const char* step :
       {"$ErrorActionPreference = 'Stop'", "$MyInvocation.MyCommand.Path",
        "Get-Process -Id $pidToWait", "WaitForExit()", "Start-Sleep -Seconds 1",
        "while ($attempt -lt 3)",
        "Start-Process -FilePath $installer -ArgumentList $installerArgs -Wait",
        "if (-not $Elevated)",
        "'-ExecutionPolicy Bypass -NoProfile -WindowStyle Hidden -File \"' + "
        "$scriptPath + '\" -Elevated'",
        "-Verb RunAs", "exit", "Start-Sleep -Seconds 1", "$attempt++",
        "Start-Process -FilePath $currentExe -ArgumentList $restartArgs", "if ($installed)",
        "Remove-Item -LiteralPath $installer", "Remove-Item -LiteralPath $scriptPath"}) {
    std::size_t next = body.find(step, at);
    ASSERT_NE(next, std::string::npos) << step;
    at = next;
  }
}

TEST(PowerShellScript, WithoutSilentTheFiveSwitchesOnly) {
  HandOff h = WindowsHandOff();
  h.installerArgs = InstallerArguments(R"(C:\Lunvar)", "LunvarDesk.exe", false);
  EXPECT_THAT(PowerShellScript(h),
              HasSubstr("$installerArgs = '/SP-', '/NORESTART', '/LNVUPDATE=1', "
                        "'/DIR=C:\\Lunvar', '/UPDATEEXE=LunvarDesk.exe'\n"));
}

TEST(PowerShellScript, RestartArgumentsOfTheModeFollowTheConfiguration) {
  HandOff h = WindowsHandOff();
  h.restartArgs = {RestartArgument(R"(D:\配置 目录\config.json)"), "--ui", "127.0.0.1:8765"};
  EXPECT_THAT(PowerShellScript(h),
              HasSubstr("$restartArgs = '\"-config=D:\\配置 目录\\config.json\"', '--ui', "
                        "'127.0.0.1:8765'\n"));
}

PackageHandOff DebHandOff() {
  return PackageHandOff{
      .pidToWait = 77,
      .package = "/home/o'brien/.config/LunvarDesk/update/lunvar-desk_1.0.1_amd64.deb",
      .currentExe = "/usr/bin/lunvar-desk",
      .restartArgs = {"--config", "/home/o'brien/My \"Conf\"/c.json", "--ui", "127.0.0.1:8765"},
      .kind = InstallKind::Deb,
      .resultFile = "/home/o'brien/My \"Conf\"/update-result.txt",
  };
}

TEST(ShellScript, HeaderHoldsEveryValueQuoted) {
  PackageHandOff h = DebHandOff();
  const std::string script = ShellScript(h, std::chrono::milliseconds(1500));
  EXPECT_THAT(
      script,
      testing::StartsWith(
          "#!/bin/sh\n"
          "pidToWait=77\n"
          "package='/home/o'\\''brien/.config/LunvarDesk/update/lunvar-desk_1.0.1_amd64.deb'\n"
          "currentExe='/usr/bin/lunvar-desk'\n"
          "restartArgs=''\\''--config'\\'' '\\''/home/o'\\''\\'\\'''\\''brien/My "
          "\"Conf\"/c.json'\\'' "
          "'\\''--ui'\\'' '\\''127.0.0.1:8765'\\'''\n"
          "installKind=deb\n"
          "asRoot=0\n"
          "prefix=''\n"
          "resultFile='/home/o'\\''brien/My \"Conf\"/update-result.txt'\n"
          "systemdUnit=''\n"
          "pause=1.5\n"));
  EXPECT_THAT(ShellScript(h), HasSubstr("\npause=1\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
}

TEST(ShellScript, ValuesChooseHowToInstallAndRestart) {
  struct Case {
    const char* name;
    std::function<void(PackageHandOff&)> change;
    const char* header;
  } cases[] = {
      {"user of a .deb install", [](PackageHandOff&) {}, "\ninstallKind=deb\nasRoot=0\n"},
      {"root", [](PackageHandOff& h) { h.asRoot = true; }, "\ninstallKind=deb\nasRoot=1\n"},
      {"own prefix",
       [](PackageHandOff& h) {
         h.kind = InstallKind::User;
         h.prefix = "/home/u/.local";
       },
       "\ninstallKind=user\nasRoot=0\nprefix='/home/u/.local'\n"},
      {"user service", [](PackageHandOff& h) { h.systemdUnit = "lunvar-desk.service"; },
       "\nsystemdUnit='lunvar-desk.service'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHandOff h = DebHandOff();
    c.change(h);
    EXPECT_THAT(ShellScript(h), HasSubstr(c.header));
  }
  // The body is fixed: values reach it only through the variables.
  PackageHandOff root = DebHandOff();
  root.asRoot = true;
  const std::string a = ShellScript(DebHandOff());
  const std::string b = ShellScript(root);
  EXPECT_EQ(a.substr(a.find("\nscriptPath=")), b.substr(b.find("\nscriptPath=")));
}

TEST(InstallKindName, Names) {
  EXPECT_EQ(InstallKindName(InstallKind::Deb), "deb");
  EXPECT_EQ(InstallKindName(InstallKind::User), "user");
  EXPECT_EQ(InstallKindName(InstallKind::Unsupported), "unsupported");
}

}  // namespace
}  // namespace lunvar::update
