/*
 * Decides by an flock on a file which launch is the primary, and carries later launches' knocks to
 * it over a Unix socket beside that file. RuntimeDir supplies the folder, Acquire tries the lock
 * there, and the winner alone binds and listens. The primary answers clients through Serve or
 * WaitForKnock, while a secondary calls Notify to connect, knock and await the answer. The
 * listening descriptor doubles as the role: -1 means secondary.
 */
#include "platform/instance/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/system/error_code.hpp>

namespace lunvar::platform::instance {
namespace fs = std::filesystem;

namespace {

// ReadLine keeps the line feed and whatever arrived behind it, and the whole string is compared,
// so a message must match to the byte.
constexpr char kKnock[] = "activate\n";
constexpr char kAnswer[] = "ok\n";

Error SystemError(const std::string& what, int err) {
  return Error::Wrap(what + ": ", Error::FromCode(boost::system::error_code(
                                      err, boost::system::system_category())));
}

// A folder of ours that nobody else may write into.
Status CheckPrivateDir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SystemError(dir.string(), errno);
  if (!S_ISDIR(st.st_mode)) return Error(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return Error(dir.string() + " belongs to another user");
  // 022 covers the write bits of group and others: 0755 passes, while 0775 leaves 020 and is
  // refused.
  if ((st.st_mode & 022) != 0) return Error(dir.string() + " may be written by other users");
  return {};
}

bool FillAddress(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  // Leaves room for the terminating zero: of the 108 bytes Linux gives sun_path, a path may fill
  // 107.
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

// Reads until a line feed, the deadline or the end; false on failure.
bool ReadLine(int fd, std::string& line, int timeoutMs) {
  // One deadline covers the whole line, so a peer sending a byte at a time cannot stretch the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[64];
  while (line.find('\n') == std::string::npos && line.size() < 256) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.find('\n') != std::string::npos;
}

bool SendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE would by
    // default end the process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<fs::path> RuntimeDir() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') {
    fs::path dir(xdg);
    // An absolute XDG_RUNTIME_DIR that fails the check is an error; /tmp serves only when the
    // variable is unset, empty or relative.
    if (auto st = CheckPrivateDir(dir); !st) return st.error();
    return dir;
  }
  fs::path dir = fs::path("/tmp") / ("lunvar-" + std::to_string(::getuid()));
  // EEXIST is accepted because the check that follows judges the folder, whoever made it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return SystemError(dir.string(), errno);
  if (auto st = CheckPrivateDir(dir); !st) return st.error();
  return dir;
}

Lock::Lock(int lockFd, int listenFd, fs::path socket)
    : lock_(lockFd), listen_(listenFd), socket_(std::move(socket)) {}

Lock::~Lock() {
  if (listen_ >= 0) {
    ::close(listen_);
    // Still holding the lock: nobody else can have bound the path since.
    ::unlink(socket_.c_str());
  }
  // Closing releases the flock, so it comes last. The lock file stays: were it removed, one launch
  // could lock the old inode and another a new file of the same name.
  if (lock_ >= 0) ::close(lock_);
}

Result<std::unique_ptr<Lock>> Lock::Acquire(const fs::path& dir, std::string_view id) {
  const fs::path lockPath = dir / (std::string(id) + ".lock");
  const fs::path sockPath = dir / (std::string(id) + ".sock");
  sockaddr_un addr{};
  if (!FillAddress(sockPath, addr)) return Error(sockPath.string() + ": path too long");

  // An flock belongs to the open file description, which children inherit; O_CLOEXEC keeps a
  // program started from here from prolonging the lock.
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return SystemError(lockPath.string(), errno);
  int rc;
  do rc = ::flock(lockFd, LOCK_EX | LOCK_NB);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int err = errno;
    // A held lock is no error: the secondary keeps the socket path for Notify, and -1 stops its
    // destructor from unlinking the primary's socket.
    if (err == EWOULDBLOCK) return std::unique_ptr<Lock>(new Lock(lockFd, -1, sockPath));
    ::close(lockFd);
    return SystemError(lockPath.string(), err);
  }

  // Primary. A socket file left by an earlier run that ended badly is stale:
  // whoever made it no longer holds the lock.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    ::close(lockFd);
    return SystemError("socket", err);
  }
  ::unlink(sockPath.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    int err = errno;
    ::close(fd);
    ::close(lockFd);
    return SystemError(sockPath.string(), err);
  }
  return std::unique_ptr<Lock>(new Lock(lockFd, fd, sockPath));
}

bool Lock::primary() const {
  return listen_ >= 0;
}

bool Lock::Serve() {
  if (listen_ < 0) return false;
  bool knocked = false;
  for (;;) {
    // The listening socket is non-blocking, so an empty queue ends the loop instead of stalling
    // the caller.
    int conn = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR) continue;
      break;  // EAGAIN: nobody else is waiting
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    bool ours =
        ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::string line;
    // A client gets up to a second to knock. The knock counts once read, even if the answer cannot
    // be sent.
    if (ours && ReadLine(conn, line, 1000) && line == kKnock) {
      knocked = true;
      SendAll(conn, kAnswer);
    }
    ::close(conn);
  }
  return knocked;
}

bool Lock::WaitForKnock(std::chrono::milliseconds timeout) {
  if (listen_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Serving before the deadline test means a zero timeout still answers clients already queued.
    if (Serve()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{listen_, POLLIN, 0};
    // The cap keeps the cast within int; 1 << 30 ms is about 12 days, and a longer wait goes round
    // again.
    const int wait = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    if (::poll(&p, 1, wait) < 0 && errno != EINTR) return false;
  }
}

Status Lock::Notify(std::chrono::milliseconds timeout) {
  sockaddr_un addr{};
  if (!FillAddress(socket_, addr)) return Error(socket_.string() + ": path too long");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int lastErr = 0;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SystemError("socket", errno);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string line;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Connecting with 10 ms left still allows 100 ms for the answer. Only connecting is retried;
      // a failed exchange is final.
      bool ok = SendAll(fd, kKnock) &&
                ReadLine(fd, line, static_cast<int>(std::max<int64_t>(left.count(), 100))) &&
                line == kAnswer;
      ::close(fd);
      if (ok) return {};
      return Error("the running instance did not answer");
    }
    lastErr = errno;
    ::close(fd);
    // The primary holds the lock but may not listen yet.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return SystemError(socket_.string(), lastErr);
}

Result<std::unique_ptr<Lock>> ClaimConfiguration(std::string_view appId, const fs::path& config) {
  auto dir = RuntimeDir();
  if (!dir) return dir.error();
  auto lock = Lock::Acquire(*dir, ConfigurationLockName(appId, config));
  if (!lock) return lock.error();
  // Acquire reports a taken lock as success with a secondary Lock, so the role must be checked
  // here.
  if (!(*lock)->primary())
    return Error("另一个无界面实例正在使用配置文件 " + config.string() + "，本次启动已退出");
  // The claim lasts as long as the caller keeps this object.
  return lock;
}

}  // namespace lunvar::platform::instance
