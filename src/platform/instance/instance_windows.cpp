// Windows backend of the single-instance facility: a named mutex per id and
// session. Headless mode claims its configuration file with it; the window's
// knock between two launches is not on this build yet.
#include <windows.h>

#include "platform/files/utf16.hpp"
#include "platform/instance/instance.hpp"

namespace lunvar::platform::instance {
namespace fs = std::filesystem;

namespace {
constexpr const char* kNotYet = "此版本的 Windows 程序尚不支持单实例窗口";
}

Result<fs::path> RuntimeDir() {
  return Error(kNotYet);
}

Lock::Lock(int lockFd, int listenFd, fs::path socket)
    : lock_(lockFd), listen_(listenFd), socket_(std::move(socket)) {}

// lock_ holds the mutex handle: kernel handles keep their meaning in 32 bits.
Lock::~Lock() {
  if (lock_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(lock_)));
}

// A named mutex of this session, "Local\\<id>": the first holder is the
// primary (listen_ is set to the handle too, so that primary() holds; there
// is no socket to knock on in this build).
Result<std::unique_ptr<Lock>> Lock::Acquire(const fs::path&, std::string_view id) {
  const std::wstring name = L"Local\\" + files::Widen(id);
  HANDLE mutex = ::CreateMutexW(nullptr, TRUE, name.c_str());
  if (mutex == nullptr) return Error("无法创建实例锁: 错误 " + std::to_string(::GetLastError()));
  const int handle = static_cast<int>(reinterpret_cast<std::intptr_t>(mutex));
  const bool first = ::GetLastError() != ERROR_ALREADY_EXISTS;
  return std::unique_ptr<Lock>(new Lock(handle, first ? handle : -1, {}));
}

bool Lock::Serve() {
  return false;
}

// No pipe to knock on in this build: nobody knocks.
bool Lock::WaitForKnock(std::chrono::milliseconds timeout) {
  ::Sleep(static_cast<DWORD>(timeout.count()));
  return false;
}

Status Lock::Notify(std::chrono::milliseconds) {
  return Error(kNotYet);
}

Result<std::unique_ptr<Lock>> ClaimConfiguration(std::string_view appId, const fs::path& config) {
  auto lock = Lock::Acquire({}, ConfigurationLockName(appId, config));
  if (!lock) return lock.error();
  if (!(*lock)->primary())
    return Error("另一个无界面实例正在使用配置文件 " + config.string() + "，本次启动已退出");
  return lock;
}

}  // namespace lunvar::platform::instance
