// The Windows update hand-off under Wine: StartDetached's hidden child that
// outlives its parent, the script header's quoting read back by the system's
// own command-line parser, and a dry run of StartInstaller from a copy of
// this program placed as an installed (or portable) client.
//
// This executable plays every part itself, chosen by its file name and first
// argument: the detached parent and child, the client ("--as-program"), a
// stand-in for powershell.exe, the installer and the restarted client. The
// stand-in reads the script's header and does what the script's body does
// (wait for the process, run the installer with its arguments, start the
// client again); the body itself needs a real PowerShell.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/utf16.hpp"
#include "platform/processes/processes.hpp"
#include "update/handoff.hpp"
#include "update/installer.hpp"

namespace lunvar {
namespace {

namespace fs = std::filesystem;
namespace processes = platform::processes;
using platform::files::Narrow;
using platform::files::Widen;
using Strings = std::vector<std::string>;

// Blanks, an apostrophe, a typographic apostrophe, Chinese, a double quote
// and a backslash before it: each layer of quoting has something to do.
const Strings Hostile = {"plain",        "two words", "O'Brien",
                         "O\u2019Brien", "中文 路径", R"(say "hi")",
                         R"(C:\dir\)",   R"(a\"b)",   ""};

fs::path U8(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string Utf8(const fs::path& p) {
  return Narrow(p.wstring());
}

// A NUL-separated record, written under a temporary name and renamed, so a
// reader never sees half of it.
void WriteRecord(const fs::path& p, const Strings& fields) {
  const fs::path temp = fs::path(p) += L".tmp";
  {
    std::ofstream out(temp, std::ios::binary);
    for (const auto& f : fields) out << f << '\0';
  }
  fs::rename(temp, p);
}

Strings ReadRecord(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  Strings fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(all.substr(start, nul - start));
  }
  return fields;
}

std::string ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits for a file a background process writes; Wine starts processes slowly.
bool WaitForFile(const fs::path& p) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(20ms)) {
    if (fs::exists(p)) return true;
  }
  return false;
}

// Waits for process `pid` to end; true when it was running and has ended,
// false when it was gone already.
bool WaitForExit(long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  ::WaitForSingleObject(h, INFINITE);
  ::CloseHandle(h);
  return true;
}

// The arguments as CommandLineToArgvW reads `line` (after a program name).
Strings SystemSplit(const std::string& line) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(Widen("prog " + line).c_str(), &count);
  Strings out;
  for (int i = 1; i < count; ++i) out.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

// ---- reading the script's header as PowerShell does ----

// The four characters PowerShell takes as a single quote, in UTF-8.
std::size_t QuoteLength(std::string_view s, std::size_t i) {
  if (i < s.size() && s[i] == '\'') return 1;
  if (i + 2 < s.size() && s.compare(i, 2, "\xE2\x80") == 0 &&
      static_cast<unsigned char>(s[i + 2]) >= 0x98 && static_cast<unsigned char>(s[i + 2]) <= 0x9B)
    return 3;
  return 0;
}

// `'a', 'b'`: single-quoted literals joined by ", " (two quotes in a row
// stand for one); nullopt for anything else.
std::optional<Strings> ReadLiterals(std::string_view s) {
  Strings out;
  std::size_t i = 0;
  for (;;) {
    std::size_t q = QuoteLength(s, i);
    if (q == 0) return std::nullopt;
    i += q;
    std::string value;
    for (;;) {
      if (i >= s.size()) return std::nullopt;
      if (std::size_t end = QuoteLength(s, i)) {
        if (std::size_t again = QuoteLength(s, i + end)) {
          value.append(s.substr(i + end, again));
          i += end + again;
          continue;
        }
        i += end;
        break;
      }
      value += s[i++];
    }
    out.push_back(value);
    if (i == s.size()) return out;
    if (s.compare(i, 2, ", ") != 0) return std::nullopt;
    i += 2;
  }
}

// The header's "$name = value" lines (after the byte-order mark and param()).
std::map<std::string, std::string> HeaderValues(const std::string& script) {
  std::map<std::string, std::string> out;
  std::size_t at = script.find("param([switch]$Elevated)\n");
  if (at == std::string::npos) return out;
  at = script.find('\n', at) + 1;
  for (int line = 0; line < 5; ++line) {
    const std::size_t end = script.find('\n', at);
    const std::string text = script.substr(at, end - at);
    const std::size_t eq = text.find(" = ");
    if (text.empty() || text[0] != '$' || eq == std::string::npos) break;
    out[text.substr(1, eq - 1)] = text.substr(eq + 3);
    at = end + 1;
  }
  return out;
}

// Start-Process -ArgumentList: the items joined with blanks.
std::string JoinWithBlanks(const Strings& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : " ") + i;
  return out;
}

// ---- the parts this executable plays ----

fs::path SelfPath() {
  return *processes::CurrentExecutable();
}

// Starts `exe` with the command line "<exe> <arguments>" and waits for it.
DWORD RunAndWait(const fs::path& exe, const std::string& arguments) {
  std::wstring line = L"\"" + exe.wstring() + L"\" " + Widen(arguments);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return 999;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return code;
}

// "--detached-parent <marker> <args...>": starts the child and ends at once.
int DetachedParent(const Strings& args) {
  Strings childArgs = {"--detached-child", args[1], std::to_string(processes::CurrentId())};
  childArgs.insert(childArgs.end(), args.begin() + 2, args.end());
  return processes::StartDetached(SelfPath(), childArgs).ok() ? 0 : 3;
}

// "--detached-child <marker> <parent pid> <args...>": waits for the parent to
// end, then records that, how it was asked to show its window, whether it has
// a console window (Wine never gives one, so that line decides only on
// Windows), and its arguments.
int DetachedChild(const Strings& args) {
  const bool waited = WaitForExit(std::stol(args[2]));
  STARTUPINFOW startup{};
  ::GetStartupInfoW(&startup);
  const bool hidden =
      (startup.dwFlags & STARTF_USESHOWWINDOW) != 0 && startup.wShowWindow == SW_HIDE;
  Strings record = {waited ? "parent ended" : "parent gone", hidden ? "hidden" : "shown",
                    ::GetConsoleWindow() == nullptr ? "no console window" : "console window"};
  record.insert(record.end(), args.begin() + 3, args.end());
  WriteRecord(U8(args[1]), record);
  return 0;
}

// powershell.exe: records its arguments and the script, then does the body's steps.
int FakePowerShell(const Strings& args) {
  const fs::path script = U8(args.back());
  const fs::path dir = SelfPath().parent_path();
  const std::string text = ReadBytes(script);
  WriteRecord(dir / "powershell-args", args);
  WriteRecord(dir / "powershell-script", {text});
  auto values = HeaderValues(text);
  auto installer = ReadLiterals(values["installer"]);
  auto installerArgs = ReadLiterals(values["installerArgs"]);
  auto currentExe = ReadLiterals(values["currentExe"]);
  auto restartArgs = ReadLiterals(values["restartArgs"]);
  if (!installer || !installerArgs || !currentExe || !restartArgs) return 4;
  WaitForExit(std::stol(values["pidToWait"]));
  const DWORD code = RunAndWait(U8((*installer)[0]), JoinWithBlanks(*installerArgs));
  RunAndWait(U8((*currentExe)[0]), JoinWithBlanks(*restartArgs));
  fs::remove(script);
  WriteRecord(dir / "finished", {std::to_string(code)});
  return 0;
}

// The client started by the test: hands over to `installer` as an update
// would, through StartInstaller, or with "--powershell <path>" through
// StartPowerShellHandOff with that program as PowerShell.
int AsProgram(const Strings& args) {
  const fs::path dir = SelfPath().parent_path();
  const fs::path installer = U8(args[1]), config = U8(args[2]);
  const Strings mode = {"--ui", "127.0.0.1:0"};
  Status s;
  if (args.size() > 4 && args[3] == "--powershell") {
    auto process = update::CurrentProcess();
    auto pid = process ? update::StartPowerShellHandOff(*process, U8(args[4]), installer, config,
                                                        true, mode)
                       : Result<long>(process.error());
    if (!pid) s = pid.error();
  } else {
    s = update::StartInstaller(installer, config, true, mode);
  }
  WriteRecord(dir / "program-result",
              {std::string(update::InstallKindName(update::ThisInstall().kind)),
               s ? "handed over" : s.error().text()});
  return 0;
}

// Run with Inno Setup's switches (the installer) or "-config=" (the restart).
int Recorder(const Strings& args, const char* name) {
  WriteRecord(SelfPath().parent_path() / name, args);
  return 0;
}

// ---- the tests ----

class Folder : public testing::Test {
 protected:
  void SetUp() override {
    root =
        fs::temp_directory_path() /
        U8("更新测试 O'Brien " + std::to_string(testing::UnitTest::GetInstance()->random_seed()) +
           " " + testing::UnitTest::GetInstance()->current_test_info()->name());
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

TEST_F(Folder, DetachedChildIsHiddenOutlivesItsParentAndGetsItsArgumentsUnchanged) {
  const fs::path marker = root / U8("标记 's");
  Strings args = {"--detached-parent", Utf8(marker)};
  args.insert(args.end(), Hostile.begin(), Hostile.end());
  auto parent = processes::StartDetached(SelfPath(), args);
  ASSERT_TRUE(parent.ok()) << parent.error().text();
  ASSERT_TRUE(WaitForFile(marker));
  Strings expected = {"hidden", "no console window"};
  expected.insert(expected.end(), Hostile.begin(), Hostile.end());
  const Strings record = ReadRecord(marker);
  ASSERT_FALSE(record.empty());
  EXPECT_THAT(record[0], testing::StartsWith("parent "));  // written only after the parent ended
  EXPECT_EQ(Strings(record.begin() + 1, record.end()), expected);
}

TEST(StartDetached, AMissingProgramIsAnErrorNamingIt) {
  auto pid = processes::StartDetached(U8("C:\\没有\\program.exe"), {});
  ASSERT_FALSE(pid.ok());
  EXPECT_THAT(pid.error().text(), testing::StartsWith("start C:\\没有\\program.exe: "));
}

TEST(ScriptHeader, EveryValueReadsBackThroughPowerShellAndTheCommandLine) {
  update::HandOff h{
      .pidToWait = 77,
      .installer = "C:\\Users\\O'Brien\\中文 目录\\update\\Setup 1.2.exe",
      .currentExe = "C:\\Users\\O\u2019Brien\\程序 's\\lunvar-desk.exe",
      .installerArgs = Hostile,
      .restartArgs = {update::RestartArgument("D:\\配置 O'Brien\\config.json"), "--ui",
                      "127.0.0.1:0"},
  };
  const std::string script = update::PowerShellScript(h);
  ASSERT_EQ(script.substr(0, 3), "\xEF\xBB\xBF");  // Windows PowerShell reads UTF-8 only with it
  auto values = HeaderValues(script);
  EXPECT_EQ(values["pidToWait"], "77");
  EXPECT_EQ(ReadLiterals(values["installer"]), Strings{h.installer});
  EXPECT_EQ(ReadLiterals(values["currentExe"]), Strings{h.currentExe});
  auto installerArgs = ReadLiterals(values["installerArgs"]);
  ASSERT_TRUE(installerArgs.has_value()) << values["installerArgs"];
  EXPECT_EQ(SystemSplit(JoinWithBlanks(*installerArgs)), Hostile);
  auto restartArgs = ReadLiterals(values["restartArgs"]);
  ASSERT_TRUE(restartArgs.has_value()) << values["restartArgs"];
  EXPECT_EQ(SystemSplit(JoinWithBlanks(*restartArgs)), h.restartArgs);
}

// A copy of this executable as the client in `programDir`, another as
// PowerShell, and the installer in the update folder.
class HandOffDryRun : public Folder {
 protected:
  void SetUp() override {
    Folder::SetUp();
    programDir = root / U8("程序 Lunvar's");
    client = programDir / "lunvar-desk.exe";
    powershell = root / U8("外壳 's") / "powershell.exe";
    updateDir = root / U8("配置 目录") / "update";
    installer = updateDir / "Setup 1.2.exe";
    config = updateDir.parent_path() / "config.json";
    for (const fs::path& to : {client, powershell, installer}) {
      fs::create_directories(to.parent_path());
      fs::copy_file(SelfPath(), to);
    }
  }
  // Runs the client with `extra` after its installer and configuration.
  Strings RunClient(const Strings& extra = {}) {
    Strings args = {"--as-program", Utf8(installer), Utf8(config)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto pid = processes::StartDetached(client, args);
    if (!pid.ok()) return {pid.error().text()};
    if (!WaitForFile(programDir / "program-result")) return {"no result"};
    return ReadRecord(programDir / "program-result");
  }
  Strings ScriptsLeft() {
    Strings out;
    for (const auto& entry : fs::directory_iterator(updateDir)) {
      const std::string name = Utf8(entry.path().filename());
      if (name.starts_with("updater-")) out.push_back(name);
    }
    return out;
  }
  fs::path programDir, client, powershell, updateDir, installer, config;
};

TEST_F(HandOffDryRun, InstalledCopyWaitsInstallsWithItsSwitchesAndRestarts) {
  std::ofstream(programDir / "unins000.exe") << "uninstaller";
  EXPECT_EQ(RunClient({"--powershell", Utf8(powershell)}), (Strings{"inno", "handed over"}));

  // PowerShell: hidden, no profile, the script beside the installer.
  ASSERT_TRUE(WaitForFile(powershell.parent_path() / "powershell-args"));
  const Strings psArgs = ReadRecord(powershell.parent_path() / "powershell-args");
  ASSERT_EQ(psArgs.size(), 7u);
  EXPECT_EQ(
      Strings(psArgs.begin(), psArgs.end() - 1),
      (Strings{"-ExecutionPolicy", "Bypass", "-NoProfile", "-WindowStyle", "Hidden", "-File"}));
  const fs::path script = U8(psArgs.back());
  EXPECT_EQ(script.parent_path(), updateDir);
  EXPECT_THAT(Utf8(script.filename()), testing::MatchesRegex("updater-.*\\.ps1"));

  // The installer: Inno Setup's switches and ours, the folder and file unchanged.
  ASSERT_TRUE(WaitForFile(updateDir / "installer-args"));
  EXPECT_EQ(ReadRecord(updateDir / "installer-args"),
            (Strings{"/SP-", "/NORESTART", "/LNVUPDATE=1", "/DIR=" + Utf8(programDir),
                     "/UPDATEEXE=lunvar-desk.exe", "/VERYSILENT", "/SUPPRESSMSGBOXES"}));
  // The client again, with its configuration and its mode.
  ASSERT_TRUE(WaitForFile(programDir / "restarted"));
  EXPECT_EQ(ReadRecord(programDir / "restarted"),
            (Strings{"-config=" + Utf8(config), "--ui", "127.0.0.1:0"}));
  // The stand-in removed the script as the body does; nothing else was left.
  ASSERT_TRUE(WaitForFile(powershell.parent_path() / "finished"));
  EXPECT_EQ(ReadRecord(powershell.parent_path() / "finished"), Strings{"0"});
  EXPECT_EQ(ScriptsLeft(), Strings{});
}

// StartInstaller itself: Windows PowerShell from SystemRoot (Wine's own
// powershell.exe here, which runs no script and so leaves it in place).
TEST_F(HandOffDryRun, InstalledCopyStartsWindowsPowerShellFromSystemRoot) {
  const char* systemRoot = std::getenv("SystemRoot");
  ASSERT_NE(systemRoot, nullptr);
  ASSERT_TRUE(fs::exists(update::WindowsPowerShell(U8(systemRoot))));
  std::ofstream(programDir / "unins000.exe") << "uninstaller";
  EXPECT_EQ(RunClient(), (Strings{"inno", "handed over"}));
  EXPECT_THAT(ScriptsLeft(), testing::ElementsAre(testing::MatchesRegex("updater-.*\\.ps1")));
}

TEST_F(HandOffDryRun, PortableCopyIsRefusedWithTheSentenceAndStartsNothing) {
  EXPECT_EQ(RunClient(), (Strings{"portable", std::string(update::PortableRefusal)}));
  EXPECT_EQ(ScriptsLeft(), Strings{});
}

}  // namespace
}  // namespace lunvar

int main(int argc, char** argv) {
  using namespace lunvar;
  const Strings args = processes::Arguments(argc, argv);
  const std::wstring self = SelfPath().filename().wstring();
  if (_wcsicmp(self.c_str(), L"powershell.exe") == 0) return FakePowerShell(args);
  if (!args.empty()) {
    if (args[0] == "--detached-parent") return DetachedParent(args);
    if (args[0] == "--detached-child") return DetachedChild(args);
    if (args[0] == "--as-program") return AsProgram(args);
    if (args[0] == "/SP-") return Recorder(args, "installer-args");
    if (args[0].starts_with("-config=")) return Recorder(args, "restarted");
  }
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
