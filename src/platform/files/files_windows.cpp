// Windows backend of the files facility (see files.hpp). Every call here
// takes the UTF-16 form of the path (path::wstring()). Paths that come from
// Windows (the known folders) are wide already and stay right; note that
// libstdc++ widens a narrow std::string byte by byte, so a path made from a
// UTF-8 std::string with non-ASCII characters is not the same path.
// <windows.h> before the headers that build on it.
#include <windows.h>

#include <bcrypt.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/strings.hpp"
#include "platform/files/files.hpp"
#include "platform/files/handle_windows.hpp"

namespace lunvar::platform::files {
namespace fs = std::filesystem;

namespace {

Error SystemError(DWORD err) {
  return Error::FromCode(
      boost::system::error_code(static_cast<int>(err), boost::system::system_category()));
}

Error LastError() {
  return SystemError(::GetLastError());
}

std::optional<fs::path> AbsoluteEnv(const wchar_t* name) {
  const wchar_t* v = ::_wgetenv(name);
  if (v == nullptr || *v == L'\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

Result<fs::path> KnownFolder(REFKNOWNFOLDERID id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  if (FAILED(hr)) {
    ::CoTaskMemFree(raw);
    return SystemError(static_cast<DWORD>(hr));
  }
  fs::path p(raw);
  ::CoTaskMemFree(raw);
  return p;
}

std::string Size(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " 字节";
}

Status WriteAll(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return LastError();
    data.remove_prefix(written);
  }
  return {};
}

// 16 hex characters from the system's random source.
std::string UniqueTag() {
  unsigned char bytes[8] = {};
  if (::BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    static LONG counter = 0;
    const unsigned long long v = (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32) |
                                 static_cast<unsigned long>(::InterlockedIncrement(&counter));
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return HexLower(bytes, sizeof bytes);
}

bool IsFolder(const fs::path& p) {
  const DWORD a = ::GetFileAttributesW(p.wstring().c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

// ---- folders of the user ----

Result<fs::path> HomeFolder() {
  if (auto home = AbsoluteEnv(L"USERPROFILE")) return *home;
  auto profile = KnownFolder(FOLDERID_Profile);
  if (profile) return *profile;
  return Error("无法确定用户主目录: USERPROFILE 未设置为绝对路径，系统也没有给出");
}

// Configuration: %APPDATA% (roaming), data: %LOCALAPPDATA%, downloads: the
// Downloads known folder, temp: GetTempPathW (TMP, TEMP, the profile's).
Result<fs::path> UserFolder(Folder which) {
  switch (which) {
    case Folder::Configuration:
      if (auto set = AbsoluteEnv(L"APPDATA")) return *set;
      return KnownFolder(FOLDERID_RoamingAppData);
    case Folder::Data:
      if (auto set = AbsoluteEnv(L"LOCALAPPDATA")) return *set;
      return KnownFolder(FOLDERID_LocalAppData);
    case Folder::Downloads: {
      auto known = KnownFolder(FOLDERID_Downloads);
      if (known) return *known;
      auto home = HomeFolder();
      if (!home) return home.error();
      return *home / "Downloads";
    }
    case Folder::Temp: {
      wchar_t buf[MAX_PATH + 2];
      const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
      if (n == 0 || n > MAX_PATH + 1) return LastError();
      return fs::path(std::wstring(buf, n));
    }
  }
  return Error("未知的用户目录");
}

// The per-user folders of Windows are the user's alone by their inherited
// access lists; creating the folder is all it takes.
Result<fs::path> ExportFolder() {
  auto dir = UserFolder(Folder::Downloads);
  if (!dir) return dir.error();
  if (Status s = MakeFolders(*dir); !s) return Error::Wrap("无法创建下载目录 ", s.error());
  return *dir;
}

// ---- folders ----

Status MakeFolders(const fs::path& dir) {
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (!current.has_relative_path()) continue;  // "C:" or "C:\": the drive
    if (::CreateDirectoryW(current.wstring().c_str(), nullptr)) continue;
    DWORD err = ::GetLastError();
    if ((err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) && IsFolder(current)) continue;
    if (err == ERROR_ALREADY_EXISTS) err = ERROR_DIRECTORY;
    return Error::Wrap(current.string() + ": ", SystemError(err));
  }
  return {};
}

// Folders below the user's profile inherit an access list that keeps other
// users out; nothing to tighten.
Status MakePrivateFolder(const fs::path& dir) {
  return MakeFolders(dir);
}

// ---- reading ----

Result<std::string> ReadFile(const fs::path& path, std::size_t limit, ReadFault* fault) {
  auto fail = [&](ReadFault why, Error error) -> Result<std::string> {
    if (fault != nullptr) *fault = why;
    return error;
  };
  const DWORD attributes = ::GetFileAttributesW(path.wstring().c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return fail(ReadFault::NotRegular, Error("是一个目录，不是普通文件"));
  Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    const DWORD err = ::GetLastError();
    const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
    return fail(missing ? ReadFault::Missing : ReadFault::System, SystemError(err));
  }
  if (::GetFileType(h.get()) != FILE_TYPE_DISK)
    return fail(ReadFault::NotRegular, Error("不是普通文件"));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.get(), &size)) return fail(ReadFault::System, LastError());
  const std::string tooLarge = "超过 " + Size(limit);
  if (static_cast<unsigned long long>(size.QuadPart) > limit)
    return fail(ReadFault::TooLarge, Error(tooLarge));

  std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t got = 0;
  for (;;) {
    // One byte past the limit tells a file that grew while it was read.
    if (data.size() - got == 0) data.resize(std::min(limit + 1, data.size() + 16384));
    if (data.size() == got) break;
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size() - got, 1u << 30));
    if (!::ReadFile(h.get(), data.data() + got, want, &n, nullptr))
      return fail(ReadFault::System, LastError());
    if (n == 0) break;
    got += n;
  }
  if (got > limit) return fail(ReadFault::TooLarge, Error(tooLarge));
  data.resize(got);
  return data;
}

// ---- writing ----

// Access: the file inherits its folder's access list, which for the user's
// own folders keeps other users out; Public changes nothing on top of that.
Status CreateFile(const fs::path& path, std::string_view data, Access) {
  const std::wstring wide = path.wstring();
  // CREATE_NEW fails on an existing name, a link included: the file is new and ours.
  Handle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr));
  if (!h.valid()) return LastError();
  Status written = WriteAll(h.get(), data);
  if (written && !::FlushFileBuffers(h.get())) written = LastError();
  if (written && !::CloseHandle(h.release())) written = LastError();
  if (!written) {
    if (h.valid()) ::CloseHandle(h.release());
    ::DeleteFileW(wide.c_str());
  }
  return written;
}

Status ReplaceFile(const fs::path& path, std::string_view data, Access access) {
  fs::path tmp = path;
  tmp += "." + UniqueTag() + ".tmp";
  if (Status s = CreateFile(tmp, data, access); !s) return s;
  // MOVEFILE_WRITE_THROUGH: the call returns once the rename is on the disk.
  if (!::MoveFileExW(tmp.wstring().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = ::GetLastError();
    ::DeleteFileW(tmp.wstring().c_str());
    return SystemError(err);
  }
  return {};
}

Status Rename(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.wstring().c_str(), to.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
    return LastError();
  return {};
}

bool AlreadyExists(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    for (DWORD code : {DWORD{ERROR_FILE_EXISTS}, DWORD{ERROR_ALREADY_EXISTS}}) {
      if (e->code() ==
          boost::system::error_code(static_cast<int>(code), boost::system::system_category()))
        return true;
    }
  }
  return false;
}

// ---- files written and read in parts ----

namespace {
Error CrtError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::generic_category()));
}
}  // namespace

Result<int> CreateUnique(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                         fs::path& made) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path candidate =
        folder / (std::string(prefix) + UniqueTag().substr(0, 8) + std::string(suffix));
    const int fd =
        ::_wopen(candidate.wstring().c_str(),
                 _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd >= 0) {
      made = candidate;
      return fd;
    }
    if (errno != EEXIST) return CrtError(errno);
  }
  return CrtError(EEXIST);
}

Result<std::size_t> Write(int fd, std::string_view data) {
  const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size(), 1u << 30));
  const int n = ::_write(fd, data.data(), chunk);
  if (n < 0) return CrtError(errno);
  return static_cast<std::size_t>(n);
}

Status Close(int fd) {
  if (::_close(fd) != 0) return CrtError(errno);
  return {};
}

Status ReadBlocks(const fs::path& path, const std::function<void(std::string_view)>& sink) {
  Handle h(::CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return LastError();
  std::vector<char> buffer(65536);
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr))
      return LastError();
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), n));
  }
}

Status AllowRunning(const fs::path&) {
  return {};
}

bool OwnedByUser(const fs::path&, const fs::path&) {
  return false;
}

// ---- locking ----

Result<FileLock> FileLock::Beside(const fs::path& path) {
  fs::path lockPath = path;
  lockPath += ".lock";
  HANDLE h = ::CreateFileW(lockPath.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error::Wrap(lockPath.string() + ": ", LastError());
  OVERLAPPED at{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return Error::Wrap(lockPath.string() + ": ", SystemError(err));
  }
  return FileLock(reinterpret_cast<std::intptr_t>(h));
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing releases the lock
}

}  // namespace lunvar::platform::files
