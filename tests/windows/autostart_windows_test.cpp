// Autostart on Windows: the value "LunvarDesk" of the current user's Run key,
// read back through the registry as Windows will read it at logon.
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/autostart/autostart.hpp"
#include "platform/autostart/run_key.hpp"
#include "platform/files/files.hpp"
#include "platform/files/utf16.hpp"

namespace lunvar::platform::autostart {
namespace {
namespace fs = std::filesystem;
using files::Narrow;

// The Run value as Windows sees it; nullopt when there is none.
std::optional<std::wstring> ReadRunValue() {
  // Asks twice: first for type and size, accepting any type so that a wrong one is reported as
  // such, then for the text itself.
  DWORD type = 0;
  DWORD bytes = 0;
  LSTATUS rc =
      ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_ANY, &type, nullptr, &bytes);
  // Also the answer when the key itself is missing, so both cases count as no entry.
  if (rc == ERROR_FILE_NOT_FOUND) return std::nullopt;
  EXPECT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  // The size is in bytes, hence the division; the second call writes the final size back to
  // `bytes`.
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  rc = ::RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, value.data(),
                      &bytes);
  EXPECT_EQ(rc, ERROR_SUCCESS);
  // The size reported includes the closing null. Without dropping it here and in the loop below,
  // no comparison with plain text would match.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

// Goes straight to the registry and not through Set, so preparing and restoring do not depend on
// the code under test. An empty optional removes the value.
void WriteRunValue(const std::optional<std::wstring>& value) {
  HKEY key = nullptr;
  // Opens the key if it exists and creates it if not, so this also works for a user without a Run
  // key.
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    ::RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                     static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  } else {
    ::RegDeleteValueW(key, kRunValue);
  }
  ::RegCloseKey(key);
}

std::wstring OwnExecutable() {
  wchar_t buf[32768];
  // The return value is the length without the closing null. The buffer holds 32768 characters, so
  // a path beyond MAX_PATH is not cut.
  const DWORD n = ::GetModuleFileNameW(nullptr, buf, 32768);
  return std::wstring(buf, n);
}

// Keeps whatever entry the user had and puts it back afterwards; works in a
// folder below the temp folder with blanks and Chinese in its name.
class RunKey : public testing::Test {
 protected:
  void SetUp() override {
    // Comes before anything that can fail: TearDown runs even after a failed SetUp, and with
    // nothing saved it would delete the user's entry.
    saved_ = ReadRunValue();
    auto temp = files::UserFolder(files::Folder::Temp);
    ASSERT_TRUE(temp.ok()) << temp.error().text();
    root_ = *temp / fs::path(L"开机 启动-" + std::to_wstring(::GetCurrentProcessId()));
    ASSERT_TRUE(files::MakeFolders(root_).ok());
    wchar_t cwd[MAX_PATH];
    // The call fills `cwd` and returns its length, which bounds the string.
    cwdSaved_ = std::wstring(cwd, ::GetCurrentDirectoryW(MAX_PATH, cwd));
  }
  // The current folder is put back first, because Windows does not remove a folder that is a
  // process's current one.
  void TearDown() override {
    ::SetCurrentDirectoryW(cwdSaved_.c_str());
    WriteRunValue(saved_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  std::optional<std::wstring> saved_;
  fs::path root_;
  std::wstring cwdSaved_;
};

// Both paths are quoted even when they hold no blank, and the leading double backslash of a
// network path is kept as it is.
TEST(RunCommand, QuotesTheProgramAndTheConfiguration) {
  const struct {
    std::wstring exe, config, want;
  } cases[] = {
      {L"C:\\Lunvar\\lunvar-desk.exe", L"C:\\cfg\\config.json",
       L"\"C:\\Lunvar\\lunvar-desk.exe\" --config \"C:\\cfg\\config.json\""},
      {L"C:\\Program Files\\Lunvar 客户端\\lunvar-desk.exe", L"D:\\我的 配置\\config.json",
       L"\"C:\\Program Files\\Lunvar 客户端\\lunvar-desk.exe\" --config \"D:\\我的 "
       L"配置\\config.json\""},
      {L"\\\\server\\share\\lunvar-desk.exe", L"\\\\server\\share\\a b\\c.json",
       L"\"\\\\server\\share\\lunvar-desk.exe\" --config \"\\\\server\\share\\a b\\c.json\""},
  };
  for (const auto& c : cases) EXPECT_EQ(RunCommand(c.exe, c.config), c.want) << Narrow(c.want);
}

TEST_F(RunKey, EnablingWritesTheValueAndDisablingRemovesIt) {
  // Neither this file nor its folder is created: Set only records the path and does not need the
  // file to exist.
  const fs::path config = root() / L"配置 文件" / L"config.json";
  ASSERT_TRUE(Set(true, config.string()).ok());
  auto value = ReadRunValue();
  ASSERT_TRUE(value.has_value());
  // The program part must be this test program's own path, which Set finds out without being told.
  EXPECT_EQ(*value, L"\"" + OwnExecutable() + L"\" --config \"" + config.wstring() + L"\"")
      << Narrow(*value);

  // Enabling again replaces the value.
  const fs::path other = root() / L"另一个.json";
  ASSERT_TRUE(Set(true, other.string()).ok());
  EXPECT_EQ(ReadRunValue(), L"\"" + OwnExecutable() + L"\" --config \"" + other.wstring() + L"\"");

  ASSERT_TRUE(Set(false, other.string()).ok());
  EXPECT_EQ(ReadRunValue(), std::nullopt);
  // A missing value counts as removed.
  auto again = Set(false, other.string());
  EXPECT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(ReadRunValue(), std::nullopt);
}

TEST_F(RunKey, ARelativeConfigurationIsWrittenAsItsFullPath) {
  // The current folder belongs to the whole process, so TearDown has to restore it for the tests
  // that follow.
  ASSERT_TRUE(::SetCurrentDirectoryW(root().wstring().c_str()));
  ASSERT_TRUE(Set(true, "子 目录\\config.json").ok());
  EXPECT_EQ(ReadRunValue(), L"\"" + OwnExecutable() + L"\" --config \"" + root().wstring() +
                                L"\\子 目录\\config.json\"");
}

TEST_F(RunKey, AQuoteInThePathIsRefusedAndNothingIsWritten) {
  // Starts from no entry, so finding none at the end proves that nothing was written. TearDown
  // brings back what the user had.
  WriteRunValue(std::nullopt);
  // Put between quotes as it is, this text would end the path at "C:\a" and add "--evil" as an
  // argument of its own to the logon command.
  auto refused = Set(true, "C:\\a\" --evil \"b.json");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "无法设置开机启动: 路径中不能含有双引号");
  EXPECT_EQ(ReadRunValue(), std::nullopt);
}

// The program's own path comes from Windows in UTF-16: a copy of this test
// program in a folder with blanks and Chinese writes its own path there.
TEST_F(RunKey, TheProgramPathKeepsBlanksAndChinese) {
  const fs::path copy = root() / L"程序 目录" / L"自启 测试.exe";
  ASSERT_TRUE(files::MakeFolders(copy.parent_path()).ok());
  ASSERT_TRUE(::CopyFileW(OwnExecutable().c_str(), copy.wstring().c_str(), FALSE));
  const fs::path config = root() / L"配置.json";

  // Not const, because CreateProcessW may write into the command line it is given.
  std::wstring command =
      L"\"" + copy.wstring() + L"\" --enable-autostart \"" + config.wstring() + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(copy.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &si, &pi));
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  // Starts as a failure, so an exit code that could not be read does not pass for success.
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  ASSERT_EQ(code, 0u);
  // The copy's path and not this program's, which shows that Set ran in the copy and used its
  // location there.
  EXPECT_EQ(ReadRunValue(), L"\"" + copy.wstring() + L"\" --config \"" + config.wstring() + L"\"");
}

}  // namespace
}  // namespace lunvar::platform::autostart

// The copy started above enables autostart for the given file and ends.
int main(int argc, char** argv) {
  // Takes the arguments from the UTF-16 command line, since argv arrives in the ANSI code page and
  // may lose the Chinese characters. This comes before GoogleTest starts, so the copy runs no
  // tests.
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Three parts: the program, the switch and the configuration file.
  if (count == 3 && std::wstring(args[1]) == L"--enable-autostart") {
    const std::string config = lunvar::platform::files::Narrow(args[2]);
    // The exit code is the only thing the waiting test learns from the copy: 0 when the entry was
    // written, 1 otherwise.
    return lunvar::platform::autostart::Set(true, config).ok() ? 0 : 1;
  }
  ::LocalFree(args);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
