// Windows backend of the single-instance facility (see instance.hpp): a named
// mutex per user and id in this session tells the first launch from later
// ones, and a named pipe carries a later launch's knock to the first.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/system/error_code.hpp>

#include "platform/files/files.hpp"
#include "platform/files/handle_windows.hpp"
#include "platform/files/utf16.hpp"
#include "platform/instance/instance.hpp"

namespace lunvar::platform::instance {
namespace fs = std::filesystem;
using files::Handle;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr char kKnock[] = "activate\n";
constexpr char kAnswer[] = "ok\n";
constexpr DWORD kPeerDeadlineMs = 1000;

Error SystemError(const std::string& what, DWORD err) {
  return Error::Wrap(what + ": ", Error::FromCode(boost::system::error_code(
                                      static_cast<int>(err), boost::system::system_category())));
}

// Memory the security functions hand out.
struct LocalMemory {
  void* p = nullptr;
  ~LocalMemory() {
    if (p != nullptr) ::LocalFree(p);
  }
};

// The current user's SID as text ("S-1-5-21-..."): it keeps two users of one
// machine apart in the names of the mutex and the pipe.
Result<std::wstring> UserSid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
    return SystemError("OpenProcessToken", ::GetLastError());
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return SystemError("GetTokenInformation", ::GetLastError());
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  LocalMemory text;
  if (!::ConvertSidToStringSidW(user->User.Sid, reinterpret_cast<LPWSTR*>(&text.p)))
    return SystemError("ConvertSidToStringSidW", ::GetLastError());
  return std::wstring(static_cast<const wchar_t*>(text.p));
}

DWORD LeftMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<int64_t>(left, 0, 1 << 30));
}

// One read or write on a handle opened for overlapped I/O, given up after
// `timeoutMs`; the bytes moved, or nothing on failure or timeout.
bool Transfer(HANDLE h, bool write, char* data, DWORD size, DWORD timeoutMs, DWORD& done) {
  Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event.valid()) return false;
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  const BOOL started =
      write ? ::WriteFile(h, data, size, nullptr, &ov) : ::ReadFile(h, data, size, nullptr, &ov);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (::WaitForSingleObject(event.get(), timeoutMs) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &done, TRUE);  // the buffer is ours again after this
    return false;
  }
  return ::GetOverlappedResult(h, &ov, &done, FALSE) != 0;
}

bool SendAll(HANDLE h, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    DWORD n = 0;
    // WriteFile only reads the buffer.
    if (!Transfer(h, true, const_cast<char*>(text.data()), static_cast<DWORD>(text.size()),
                  LeftMs(deadline), n) ||
        n == 0) {
      return false;
    }
    text.remove_prefix(n);
  }
  return true;
}

// Reads until a line feed, the deadline or the end; false on failure.
bool ReadLine(HANDLE h, std::string& line, Clock::time_point deadline) {
  char buf[64];
  while (line.find('\n') == std::string::npos && line.size() < 256) {
    DWORD n = 0;
    if (!Transfer(h, false, buf, sizeof buf, LeftMs(deadline), n) || n == 0) return false;
    line.append(buf, n);
  }
  return line.find('\n') != std::string::npos;
}

// Whether the server end of a pipe belongs to this user: a pipe of this name
// made by someone else gets no knock.
bool OwnedByUser(HANDLE pipe, const std::wstring& sid) {
  PSID owner = nullptr;
  LocalMemory descriptor;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor.p) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory mine;
  if (!::ConvertStringSidToSidW(sid.c_str(), &mine.p)) return false;
  return ::EqualSid(owner, mine.p) != 0;
}

// "Local\<id>-<SID>": the mutex of this user in this logon session.
std::wstring MutexName(std::string_view id, const std::wstring& sid) {
  return L"Local\\" + files::Widen(id) + L"-" + sid;
}

// "\\.\pipe\<id>-<SID>-<session>": pipe names are the machine's, so the
// session is part of it, as the mutex's namespace makes it part of that: the
// same user logged on twice runs one primary per session, each with its pipe.
std::wstring PipeName(std::string_view id, const std::wstring& sid) {
  DWORD session = 0;
  ::ProcessIdToSessionId(::GetCurrentProcessId(), &session);
  return L"\\\\.\\pipe\\" + files::Widen(id) + L"-" + sid + L"-" + std::to_wstring(session);
}

}  // namespace

// The primary's pipe instance, waiting for a connection in the background
// (overlapped ConnectNamedPipe); `event` is set when a client has connected.
struct Lock::Pipe {
  Handle handle;
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  // On the heap: a wait the system does not give back in time keeps it.
  std::unique_ptr<OVERLAPPED> overlapped = std::make_unique<OVERLAPPED>();
  OVERLAPPED& ov = *overlapped;
  bool connected = false;  // a client is there and not yet answered
  bool pending = false;    // ConnectNamedPipe is waiting

  explicit Pipe(HANDLE h) : handle(h) { ov.hEvent = event.get(); }

  // The pending wait is cancelled and must let go of `ov` and the event
  // before they go; the program's exit never waits on it for long.
  ~Pipe() {
    if (!pending) return;
    ::CancelIoEx(handle.get(), &ov);
    if (::WaitForSingleObject(event.get(), 1000) != WAIT_OBJECT_0) {
      overlapped.release();
      event.release();
    }
  }

  // Starts waiting for the next client. A client that came and went before
  // the call leaves the pipe to be disconnected first.
  void Listen() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      connected = pending = false;
      ::ResetEvent(event.get());
      if (::ConnectNamedPipe(handle.get(), &ov)) {
        connected = true;
      } else if (DWORD err = ::GetLastError(); err == ERROR_IO_PENDING) {
        pending = true;
      } else if (err == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (err == ERROR_NO_DATA) {
        ::DisconnectNamedPipe(handle.get());
        continue;
      }
      break;
    }
    if (connected) ::SetEvent(event.get());
  }

  // True when a client is connected and waits to be answered.
  bool Ready() {
    if (connected) return true;
    if (!pending) Listen();  // the last attempt to listen failed: try again
    if (connected) return true;
    if (!pending || ::WaitForSingleObject(event.get(), 0) != WAIT_OBJECT_0) return false;
    pending = false;
    DWORD n = 0;
    if (::GetOverlappedResult(handle.get(), &ov, &n, FALSE)) return connected = true;
    Next();
    return false;
  }

  // Ends the current client's connection and listens again.
  void Next() {
    ::DisconnectNamedPipe(handle.get());
    Listen();
  }
};

Result<fs::path> RuntimeDir() {
  auto data = files::UserFolder(files::Folder::Data);
  if (!data) return Error::Wrap("无法确定用户数据目录: ", data.error());
  const fs::path dir = *data / "LunvarDesk" / "run";
  if (Status s = files::MakePrivateFolder(dir); !s)
    return Error::Wrap("无法创建运行目录 " + dir.string() + ": ", s.error());
  return dir;
}

Lock::Lock(void* mutex, std::wstring pipeName, std::unique_ptr<Pipe> pipe)
    : mutex_(mutex), pipeName_(std::move(pipeName)), pipe_(std::move(pipe)) {}

Lock::~Lock() {
  pipe_.reset();
  if (mutex_ != nullptr) ::CloseHandle(static_cast<HANDLE>(mutex_));
}

bool Lock::primary() const {
  return pipe_ != nullptr;
}

// The mutex decides by its existence, not by ownership (which would end with
// the thread that took it): the first to create it is the primary and keeps
// it open; a later one closes its handle at once, so the name lives exactly as
// long as the primary.
Result<std::unique_ptr<Lock>> Lock::Acquire(const fs::path&, std::string_view id) {
  auto sid = UserSid();
  if (!sid) return Error::Wrap("无法创建实例锁: ", sid.error());
  const std::wstring pipeName = PipeName(id, *sid);

  Handle mutex(::CreateMutexW(nullptr, FALSE, MutexName(id, *sid).c_str()));
  if (!mutex.valid()) return SystemError("无法创建实例锁", ::GetLastError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS)
    return std::unique_ptr<Lock>(new Lock(nullptr, pipeName, nullptr));

  // Open to this user alone (protected from inherited entries), local
  // clients only, one instance: nobody can serve a second pipe of this name.
  const std::wstring sddl = L"O:" + *sid + L"D:P(A;;GA;;;" + *sid + L")";
  LocalMemory descriptor;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor.p, nullptr)) {
    return SystemError("无法创建实例管道", ::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, descriptor.p, FALSE};
  HANDLE h = ::CreateNamedPipeW(
      pipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64, 64, 0,
      &sa);
  if (h == INVALID_HANDLE_VALUE) return SystemError("无法创建实例管道", ::GetLastError());
  auto pipe = std::make_unique<Pipe>(h);
  if (!pipe->event.valid()) return SystemError("CreateEventW", ::GetLastError());
  pipe->Listen();
  return std::unique_ptr<Lock>(new Lock(mutex.release(), pipeName, std::move(pipe)));
}

bool Lock::Serve() {
  if (!pipe_) return false;
  bool knocked = false;
  // Each pass answers one client; a bound keeps a stream of them from
  // holding the caller.
  for (int served = 0; served < 16 && pipe_->Ready(); ++served) {
    HANDLE h = pipe_->handle.get();
    const auto deadline = Clock::now() + milliseconds(kPeerDeadlineMs);
    std::string line;
    if (ReadLine(h, line, deadline) && line == kKnock && SendAll(h, kAnswer, deadline)) {
      knocked = true;
      // Disconnecting drops what the client has not read yet: wait for it to
      // close its end (the read then fails), within the deadline.
      char rest[16];
      DWORD n = 0;
      while (Transfer(h, false, rest, sizeof rest, LeftMs(deadline), n) && n > 0) {
      }
    }
    pipe_->Next();
  }
  return knocked;
}

bool Lock::WaitForKnock(milliseconds timeout) {
  if (!pipe_) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (Serve()) return true;
    const DWORD left = LeftMs(deadline);
    if (left == 0) return false;
    ::WaitForSingleObject(pipe_->event.get(), left);
  }
}

Status Lock::Notify(milliseconds timeout) {
  auto sid = UserSid();
  if (!sid) return sid.error();
  const auto deadline = Clock::now() + timeout;
  DWORD lastErr = 0;
  for (;;) {
    // Identification only: the server may learn who knocks, not act as us.
    Handle pipe(::CreateFileW(
        pipeName_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      if (!OwnedByUser(pipe.get(), *sid)) return Error("the instance pipe belongs to another user");
      const auto answerBy = std::max(deadline, Clock::now() + milliseconds(100));
      std::string line;
      if (SendAll(pipe.get(), kKnock, answerBy) && ReadLine(pipe.get(), line, answerBy) &&
          line == kAnswer) {
        return {};
      }
      return Error("the running instance did not answer");
    }
    lastErr = ::GetLastError();
    const DWORD left = LeftMs(deadline);
    if (left == 0) break;
    // Busy: another launch is being answered. Missing: the primary holds the
    // mutex but does not listen yet.
    if (lastErr == ERROR_PIPE_BUSY) {
      ::WaitNamedPipeW(pipeName_.c_str(), std::min<DWORD>(left, 100));
    } else {
      ::Sleep(std::min<DWORD>(left, 20));
    }
  }
  return SystemError(files::Narrow(pipeName_), lastErr);
}

Result<std::unique_ptr<Lock>> ClaimConfiguration(std::string_view appId, const fs::path& config) {
  auto lock = Lock::Acquire({}, ConfigurationLockName(appId, config));
  if (!lock) return lock.error();
  if (!(*lock)->primary())
    return Error("另一个无界面实例正在使用配置文件 " + config.string() + "，本次启动已退出");
  return lock;
}

}  // namespace lunvar::platform::instance
