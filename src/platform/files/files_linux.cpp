// Linux backend of the files facility (see files.hpp).
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "common/strings.hpp"
#include "platform/files/files.hpp"

namespace lunvar::platform::files {
namespace fs = std::filesystem;

namespace {

// Takes the errno value as an argument so that a caller can save it before a cleanup call such as
// unlink or close overwrites it. The system category matters too, because AlreadyExists() compares
// against codes of that category.
Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the error of close(2), or 0.
  int Close() {
    // The member becomes -1 before the result is known, so the destructor can't close the same
    // number again after it may have been handed out anew. On Linux the descriptor is gone even
    // when close reports EINTR, hence that counts as success.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

// Unset, empty and relative values all give nullopt, so the caller moves on to its next source.
std::optional<fs::path> AbsoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

// Only whole multiples of 1048576 are shortened: 2097152 gives "2 MB", while 2097153 is spelled
// out in bytes so that the text stays exact.
std::string Size(std::size_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  return std::to_string(bytes) + " 字节";
}

std::string NotRegularText(mode_t mode) {
  if (S_ISDIR(mode)) return "是一个目录，不是普通文件";
  if (S_ISFIFO(mode)) return "是命名管道，不是普通文件";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "是设备文件，不是普通文件";
  if (S_ISSOCK(mode)) return "是套接字，不是普通文件";
  return "不是普通文件";
}

// One write may take only part of the data, so the loop drops what was taken and offers the rest.
// Empty data succeeds without a write.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

mode_t ModeOf(Access access) {
  return access == Access::Private ? 0600 : 0644;
}

// 16 hex characters from the system's random source (the pid and a counter
// when it fails, which still keeps names unique within this machine).
std::string UniqueTag() {
  unsigned char bytes[8];
  // A short result counts as failure as well; the fallback then overwrites all eight bytes.
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static std::atomic<unsigned> counter{0};
    const unsigned long long v =
        (static_cast<unsigned long long>(::getpid()) << 32) | counter.fetch_add(1);
    // Lowest byte first: pid 0x1234 with counter 1 gives 01 00 00 00 34 12 00 00.
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  return HexLower(bytes, sizeof bytes);
}

// A new name is stored in the folder, not in the file, so syncing the file alone does not secure
// it. Errors are dropped because the caller's file is already in place by then.
void SyncFolder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- folders of the user ----

Result<fs::path> HomeFolder() {
  if (auto home = AbsoluteEnv("HOME")) return *home;
  // The strings in pw point into this buffer, so it has to live until pw_dir has been copied into
  // a path.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A return code of 0 with a null result means that the user has no entry, so both are checked.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return fs::path(found->pw_dir);
  return Error("无法确定用户主目录: HOME 未设置为绝对路径，系统用户数据库中也没有");
}

// An absolute path in the variable wins; otherwise the default is placed below the home folder.
// With XDG_DATA_HOME unset and HOME=/home/u, Data gives /home/u/.local/share. The folder is only
// named here, not created.
Result<fs::path> UserFolder(Folder which) {
  const char* variable = nullptr;
  fs::path below;
  switch (which) {
    case Folder::Configuration:
      variable = "XDG_CONFIG_HOME";
      below = ".config";
      break;
    case Folder::Data:
      variable = "XDG_DATA_HOME";
      below = fs::path(".local") / "share";
      break;
    case Folder::Downloads:
      variable = "XDG_DOWNLOAD_DIR";
      below = "Downloads";
      break;
    // Returns inside the switch, so it needs no home folder and never reaches the lookup below
    // with a null variable name.
    case Folder::Temp:
      if (auto tmp = AbsoluteEnv("TMPDIR")) return *tmp;
      return fs::path("/tmp");
  }
  if (auto set = AbsoluteEnv(variable)) return *set;
  auto home = HomeFolder();
  if (!home) return home.error();
  return *home / below;
}

Result<fs::path> ExportFolder() {
  auto dir = UserFolder(Folder::Downloads);
  if (!dir) return dir.error();
  if (Status s = MakeFolders(*dir); !s) return Error::Wrap("无法创建下载目录 ", s.error());
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0)
    return Error::Wrap("无法使用下载目录 " + dir->string() + ": ", SystemError(errno));
  // MakeFolders() accepts an existing folder whoever owns it, so owner and mode are tested here.
  // Mode 0755 passes, 0757 is refused.
  if ((st.st_mode & S_IWOTH) != 0 || st.st_uid != ::getuid()) {
    return Error("下载目录 " + dir->string() +
                 " 不属于当前用户或所有用户都可写入，不能在其中导出文件");
  }
  return *dir;
}

// ---- folders ----

Status MakeFolders(const fs::path& dir) {
  // Grows the path one part at a time: /a/b tries "/", "/a", then "/a/b". New folders get at most
  // 0700, existing ones keep their mode, and an empty path succeeds without doing anything.
  fs::path current;
  for (const auto& part : dir) {
    current /= part;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // For a folder that exists below a read-only or unwritable parent, mkdir may report EROFS or
    // EACCES instead of EEXIST, so stat decides. It can change errno, which is why err was saved
    // first.
    if ((err == EEXIST || err == EACCES || err == EROFS) && ::stat(current.c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
      continue;
    // The name is taken by something that is not a folder. ENOTDIR says so, and keeps
    // AlreadyExists() from matching this failure.
    if (err == EEXIST) err = ENOTDIR;
    return Error::Wrap(current.string() + ": ", SystemError(err));
  }
  return {};
}

Status MakePrivateFolder(const fs::path& dir) {
  if (Status s = MakeFolders(dir); !s) return s;
  // Check and change both go through this descriptor, so they concern the same folder even if the
  // path is renamed in between.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Error::Wrap(dir.string() + ": ", SystemError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::Wrap(dir.string() + ": ", SystemError(errno));
  if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
    return Error::Wrap(dir.string() + ": ", SystemError(errno));
  return {};
}

// ---- reading ----

Result<std::string> ReadFile(const fs::path& path, std::size_t limit, ReadFault* fault) {
  auto fail = [&](ReadFault why, Error error) -> Result<std::string> {
    if (fault != nullptr) *fault = why;
    return error;
  };
  // O_NONBLOCK: opening a pipe with no writer must not wait for one.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    return fail(err == ENOENT ? ReadFault::Missing : ReadFault::System, SystemError(err));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the file that is actually
  // read.
  if (::fstat(fd.get(), &st) != 0) return fail(ReadFault::System, SystemError(errno));
  if (!S_ISREG(st.st_mode)) return fail(ReadFault::NotRegular, Error(NotRegularText(st.st_mode)));
  const std::string tooLarge = "超过 " + Size(limit);
  // Refuses early, before memory of that size is allocated.
  if (static_cast<unsigned long long>(st.st_size) > limit)
    return fail(ReadFault::TooLarge, Error(tooLarge));

  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // The reported size is only a first guess. With limit 100 and 40 bytes, the first read fills 40,
  // the buffer grows to 101, and a read of 0 ends the loop. If the file grows past the limit, got
  // reaches 101, the buffer can't grow further, and the check after the loop refuses it. A
  // reported size of 0 works the same way.
  for (;;) {
    // One byte past the limit tells a file that grew while it was read.
    if (data.size() - got == 0) data.resize(std::min(limit + 1, data.size() + 16384));
    if (data.size() == got) break;
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ReadFault::System, SystemError(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > limit) return fail(ReadFault::TooLarge, Error(tooLarge));
  data.resize(got);
  return data;
}

// ---- writing ----

Status CreateFile(const fs::path& path, std::string_view data, Access access) {
  const mode_t mode = ModeOf(access);
  // Exclusive and without following a link: the file is new and ours.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  // Returns before the unlink below: if the name was already taken, that file belongs to someone
  // else and must stay.
  if (fd.get() < 0) return SystemError(errno);
  Status written;
  // The umask may have taken bits away; the mode asked for is exact.
  if (::fchmod(fd.get(), mode) != 0) written = SystemError(errno);
  if (written) written = WriteAll(fd.get(), data);
  if (written && ::fsync(fd.get()) != 0) written = SystemError(errno);
  // Closed explicitly because a late write error may surface only here, and the destructor would
  // drop it.
  if (written) {
    if (const int err = fd.Close(); err != 0) written = SystemError(err);
  }
  if (!written) ::unlink(path.c_str());
  return written;
}

// Writes a complete sibling, such as a.json.<tag>.tmp, then renames it over the target. Being in
// the same folder keeps the rename within one file system, so readers see either the old content
// or the new. The result has the mode for `access`, not that of the file it replaces.
Status ReplaceFile(const fs::path& path, std::string_view data, Access access) {
  fs::path tmp = path;
  tmp += "." + UniqueTag() + ".tmp";
  if (Status s = CreateFile(tmp, data, access); !s) return s;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SystemError(err);
  }
  // Makes the rename itself durable; a failure here changes nothing for readers.
  SyncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
  return {};
}

Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return SystemError(errno);
  return {};
}

// Follows the chain of causes, so an EEXIST is still found after callers have wrapped it in text
// of their own.
bool AlreadyExists(const Error& error) {
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->code() == boost::system::error_code(EEXIST, boost::system::system_category()))
      return true;
  }
  return false;
}

// ---- files written and read in parts ----

Result<int> CreateUnique(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                         fs::path& made) {
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  // mkostemps overwrites the six X in place, so it needs a writable, terminated copy; the suffix
  // length tells it where they end.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemps(buffer.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  // Set only on success. The caller then owns the descriptor and must close it.
  made = buffer.data();
  return fd;
}

// Makes one successful write and returns its count, which may be less than data.size(); unlike
// WriteAll(), continuing with the rest is up to the caller.
Result<std::size_t> Write(int fd, std::string_view data) {
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return SystemError(errno);
  }
}

// EINTR is success, as in Fd::Close(); a retry could close a descriptor that another thread has
// just opened.
Status Close(int fd) {
  if (::close(fd) != 0 && errno != EINTR) return SystemError(errno);
  return {};
}

// The view points into a buffer that the next read overwrites, so the sink must copy what it
// keeps. An error can come after some blocks were already delivered; an empty file delivers none.
Status ReadBlocks(const fs::path& path, const std::function<void(std::string_view)>& sink) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SystemError(errno);
  std::vector<char> buffer(65536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError(errno);
    if (n == 0) return {};
    sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

// Sets the exact mode, so any rights of group and others are removed as well.
Status AllowRunning(const fs::path& path) {
  if (::chmod(path.c_str(), 0700) != 0) return SystemError(errno);
  return {};
}

// A failed stat counts as no. The file's own folder must be writable too, since replacing a file
// changes its folder.
bool OwnedByUser(const fs::path& file, const fs::path& folder) {
  struct stat dir {};
  struct stat exe {};
  const uid_t me = ::geteuid();
  return ::stat(folder.c_str(), &dir) == 0 && dir.st_uid == me && ::stat(file.c_str(), &exe) == 0 &&
         exe.st_uid == me && ::access(file.parent_path().c_str(), W_OK) == 0;
}

// ---- locking ----

Result<FileLock> FileLock::Beside(const fs::path& path) {
  // The lock sits on a separate file because ReplaceFile() puts a new file under `path`, and a
  // lock on the old one would no longer exclude anybody. The .lock file stays behind after
  // release.
  fs::path lockPath = path;
  lockPath += ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error::Wrap(lockPath.string() + ": ", SystemError(errno));
  int rc;
  // Waits without a time limit and resumes after a signal. Each call opens the file anew, so two
  // locks within one process exclude each other as well.
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return Error::Wrap(lockPath.string() + ": ", SystemError(err));
  }
  return FileLock(fd);
}

// The source is left with -1, so its destructor does not release the lock that has moved here.
FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other is taken over; the self-check keeps an
    // object from closing its own.
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

}  // namespace lunvar::platform::files
