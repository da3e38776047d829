#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
      .restartArg = RestartArgument(R"(C:\Users\O'Brien\App Data\LunvarDesk\config.json)"),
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

TEST(ShellScript, HeaderHoldsQuotedValuesAndArgumentLists) {
  HandOff h{
      .pidToWait = 77,
      .installer = "/home/o'brien/.config/LunvarDesk/update/Setup 1.exe",
      .currentExe = "/opt/Lunvar $HOME/lunvar-desk",
      .installerArgs = {"/SP-", "/DIR=/opt/it's"},
      .restartArg = "-config=/home/o'brien/x.json",
  };
  const std::string script = ShellScript(h, std::chrono::milliseconds(1500));
  EXPECT_THAT(script,
              testing::StartsWith(
                  "#!/bin/sh\n"
                  "pidToWait=77\n"
                  "installer='/home/o'\\''brien/.config/LunvarDesk/update/Setup 1.exe'\n"
                  "currentExe='/opt/Lunvar $HOME/lunvar-desk'\n"
                  "installerArgs=''\\''/SP-'\\'' '\\''/DIR=/opt/it'\\''\\'\\'''\\''s'\\'''\n"
                  "restartArgs=''\\''-config=/home/o'\\''\\'\\'''\\''brien/x.json'\\'''\n"));
  EXPECT_THAT(script, HasSubstr("sleep 1.5\n"));
  EXPECT_THAT(ShellScript(h), HasSubstr("sleep 1\n"));
  EXPECT_EQ(script.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace lunvar::update
