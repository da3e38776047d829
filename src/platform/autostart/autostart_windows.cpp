// Windows backend of autostart: the string value "LunvarDesk" under
// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run.
#include <windows.h>

#include <string>

#include <boost/system/error_code.hpp>

#include "platform/autostart/autostart.hpp"
#include "platform/autostart/run_key.hpp"
#include "platform/files/utf16.hpp"
#include "platform/program/program.hpp"

namespace lunvar::platform::autostart {

namespace {

constexpr char kPrefix[] = "无法设置开机启动: ";

// The registry calls give their error as the result, not through GetLastError.
Error Failed(LSTATUS code) {
  return Error::Wrap(kPrefix, Error::FromCode(boost::system::error_code(
                                  static_cast<int>(code), boost::system::system_category())));
}

// Owns an open registry key.
class Key {
 public:
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Windows starts the entry from its own folder, not from where this program
// was started: a relative path is written as the absolute one.
Result<std::wstring> Absolute(const std::wstring& path) {
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return Failed(static_cast<LSTATUS>(::GetLastError()));
  std::wstring full(n, L'\0');
  const DWORD written = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (written == 0 || written >= n) return Failed(static_cast<LSTATUS>(::GetLastError()));
  full.resize(written);
  return full;
}

}  // namespace

std::wstring RunCommand(std::wstring_view exe, std::wstring_view config) {
  std::wstring command = L"\"";
  command += exe;
  command += L"\" --config \"";
  command += config;
  command += L"\"";
  return command;
}

Status Set(bool enabled, const std::string& configPath) {
  Key key;
  if (LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, key.out(), nullptr);
      rc != ERROR_SUCCESS) {
    return Failed(rc);
  }

  if (!enabled) {
    const LSTATUS rc = ::RegDeleteValueW(key.get(), kRunValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return Failed(rc);
    return {};
  }

  auto exe = program::ProgramPath();  // GetModuleFileNameW
  if (!exe) return exe.error();
  auto config = Absolute(files::Widen(configPath));
  if (!config) return config.error();
  // A quote would end the argument early and let the rest be read as more
  // arguments; no Windows path holds one.
  if (exe->wstring().find(L'"') != std::wstring::npos || config->find(L'"') != std::wstring::npos) {
    return Error(std::string(kPrefix) + "路径中不能含有双引号");
  }
  const std::wstring command = RunCommand(exe->wstring(), *config);
  const DWORD bytes = static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t));
  if (LSTATUS rc = ::RegSetValueExW(key.get(), kRunValue, 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(command.c_str()), bytes);
      rc != ERROR_SUCCESS) {
    return Failed(rc);
  }
  return {};
}

}  // namespace lunvar::platform::autostart
