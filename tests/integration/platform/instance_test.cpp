// Single instance without a session bus: the lock file and the local socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/instance/instance.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using lunvar::platform::instance::Lock;
using namespace std::chrono_literals;

// Checks how launches of one program find each other through files in a private folder: the first
// to take the lock is primary and listens on a socket, while a later one is secondary and knocks
// there. Most tests hold both ends in one process, so the knock runs in std::async while the test
// thread answers it. Others play one side by hand with plain sockets and flock, which pins down
// the file names and the exchanged bytes. Claims per configuration file and the choice of the
// runtime folder are tested as well.
constexpr char kId[] = "example.lunvar.test";

// Waits until the primary's socket is readable and serves it; true when a
// later launch knocked.
bool ServeOnce(Lock& lock, int timeoutMs = 10000) {
  pollfd p{lock.fd(), POLLIN, 0};
  // One descriptor is polled, so 1 means ready; 0 is a timeout and -1 an error, and both give
  // false without calling Serve.
  if (::poll(&p, 1, timeoutMs) != 1) return false;
  return lock.Serve();
}

class Instance : public lunvar::test::TempHome {
 protected:
  fs::path dir() const { return root() / "run"; }
  // The address of the primary's socket.
  sockaddr_un socketAddress() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (dir() / (std::string(kId) + ".sock")).c_str());
    return addr;
  }
  void SetUp() override {
    TempHome::SetUp();
    fs::create_directories(dir());
    // Sets mode 0700 whatever the umask left, which is the state RuntimeDirMustBePrivate starts
    // from before it loosens the folder.
    fs::permissions(dir(), fs::perms::owner_all);
  }
};

TEST_F(Instance, OneHeadlessInstancePerConfigurationFile) {
  namespace inst = lunvar::platform::instance;
  SetEnv("XDG_RUNTIME_DIR", dir().string());
  fs::create_directories(root() / "a");
  fs::create_symlink(root() / "a", root() / "link");
  // The test creates neither config.json nor the folder b, so the names have to be worked out for
  // paths that do not exist yet.
  const fs::path config = root() / "a" / "config.json";
  // Two spellings of one file share a name; another file has its own.
  EXPECT_EQ(inst::ConfigurationLockName(kId, config),
            inst::ConfigurationLockName(kId, root() / "link" / ".." / "a" / "config.json"));
  EXPECT_EQ(inst::ConfigurationLockName(kId, config),
            inst::ConfigurationLockName(kId, root() / "link" / "config.json"));
  EXPECT_NE(inst::ConfigurationLockName(kId, config),
            inst::ConfigurationLockName(kId, root() / "b" / "config.json"));
  EXPECT_TRUE(
      inst::ConfigurationLockName(kId, config).starts_with(std::string(kId) + ".headless-"));

  {
    // The claims live in this block so that they are released at its end; the claim after it
    // succeeds only because of that.
    auto first = inst::ClaimConfiguration(kId, config);
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = inst::ClaimConfiguration(kId, root() / "link" / "config.json");
    ASSERT_FALSE(second.ok());
    // The message says that another headless instance is using the configuration file and that
    // this launch has exited. It quotes the path as the caller spelled it, through the link, not
    // the resolved one.
    EXPECT_EQ(second.error().text(), "另一个无界面实例正在使用配置文件 " +
                                         (root() / "link" / "config.json").string() +
                                         "，本次启动已退出");
    auto other = inst::ClaimConfiguration(kId, root() / "b" / "config.json");
    EXPECT_TRUE(other.ok()) << other.error().text();
  }
  // Released with its holder.
  auto again = inst::ClaimConfiguration(kId, config);
  EXPECT_TRUE(again.ok()) << again.error().text();
}

TEST_F(Instance, FirstIsPrimaryAndALaterLaunchBringsItForward) {
  auto first = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE((*first)->primary());

  auto second = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(second.ok()) << second.error().text();
  ASSERT_FALSE((*second)->primary());

  // Notify waits for the primary's answer, so it needs its own thread: called here, it would block
  // before ServeOnce could run.
  auto notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });
  EXPECT_TRUE(ServeOnce(**first));
  auto st = notified.get();
  EXPECT_TRUE(st.ok()) << st.error().text();

  // Nothing else is waiting: serving again finds nobody and does not block.
  EXPECT_FALSE((*first)->Serve());
}

// WaitForKnock: the primary's wait without a poll of its own.
TEST_F(Instance, WaitForKnockAnswersTheKnockAndOnlyThePrimaryWaits) {
  // Both locks are taken in the same process, so the second must become secondary although no
  // other process is involved.
  auto first = Lock::Acquire(dir(), kId);
  auto second = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE((*first)->primary() && !(*second)->primary());
  EXPECT_FALSE((*second)->WaitForKnock(10s));  // at once: a secondary has nothing to wait for
  EXPECT_FALSE((*first)->WaitForKnock(0ms));   // nobody knocked

  auto notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });
  EXPECT_TRUE((*first)->WaitForKnock(30s));
  auto st = notified.get();
  EXPECT_TRUE(st.ok()) << st.error().text();

  // A peer that connects and says nothing is no knock; the wait goes on to
  // the real one behind it.
  int mute = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socketAddress();
  // The connect succeeds as soon as the listening socket has queued it, with no accept needed, so
  // this peer stands in line ahead of the real knock. The shutdown after it makes the primary read
  // end of file instead of waiting for text.
  ASSERT_EQ(::connect(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::shutdown(mute, SHUT_WR);
  notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });
  EXPECT_TRUE((*first)->WaitForKnock(30s));
  EXPECT_TRUE(notified.get().ok());
  ::close(mute);
}

TEST_F(Instance, TheLockEndsWithItsOwner) {
  {
    auto first = Lock::Acquire(dir(), kId);
    ASSERT_TRUE(first.ok() && (*first)->primary());
  }
  // The socket file must go with the owner, not just the lock, and the next Acquire is primary
  // again.
  EXPECT_FALSE(fs::exists(dir() / (std::string(kId) + ".sock")));
  auto again = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->primary());
}

TEST_F(Instance, AStaleSocketFileIsTakenOver) {
  // A plain file at the socket's path makes a bind there fail until it is removed. No one holds
  // the lock, so the new primary has to clear the leftover and still be reachable, which the knock
  // below proves.
  lunvar::test::WriteAll(dir() / (std::string(kId) + ".sock"), "left by a crash");
  auto first = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_TRUE((*first)->primary());
  auto second = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(second.ok() && !(*second)->primary());
  auto notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });
  EXPECT_TRUE(ServeOnce(**first));
  EXPECT_TRUE(notified.get().ok());
}

// The lock is taken but its holder is still starting: the later launch
// keeps knocking until the socket answers.
TEST_F(Instance, NotifyWaitsForAPrimaryThatIsStillStarting) {
  const fs::path lockPath = dir() / (std::string(kId) + ".lock");
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  // An flock belongs to the open file description, so the one taken here conflicts with a separate
  // open of the same file, even within this process. That makes the Acquire below secondary while
  // no socket exists yet.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto second = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(second.ok() && !(*second)->primary());
  // Started before the socket is bound, so early attempts may find no file or no listener and have
  // to be repeated within the 10 s.
  auto notified = std::async(std::launch::async, [&] { return (*second)->Notify(10s); });

  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socketAddress();
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  // Blocks until a knock gets through; the test thread now acts as the primary.
  int conn = ::accept(srv, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::string knock;
  char c;
  // Reads byte by byte up to the newline, since a stream may deliver the text in pieces. The limit
  // of 32 leaves room for the 9 bytes of "activate\n" and ends the loop if a newline never comes.
  while (knock.size() < 32 && ::recv(conn, &c, 1, 0) == 1) {
    knock += c;
    if (c == '\n') break;
  }
  EXPECT_EQ(knock, "activate\n");
  // This reply is what lets Notify report success.
  ASSERT_EQ(::send(conn, "ok\n", 3, 0), 3);
  auto st = notified.get();
  EXPECT_TRUE(st.ok()) << st.error().text();
  ::close(conn);
  ::close(srv);
  ::close(held);
}

TEST_F(Instance, NotifyGivesUpWhenNobodyListens) {
  const fs::path lockPath = dir() / (std::string(kId) + ".lock");
  int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto second = Lock::Acquire(dir(), kId);
  ASSERT_TRUE(second.ok() && !(*second)->primary());
  // The lock is held but no socket is ever made, so the 200 ms run out and Notify must return an
  // error instead of waiting on.
  EXPECT_FALSE((*second)->Notify(200ms).ok());
  ::close(held);
}

TEST_F(Instance, RuntimeDirMustBePrivate) {
  SetEnv("XDG_RUNTIME_DIR", dir().string());
  auto ok = lunvar::platform::instance::RuntimeDir();
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, dir());

  // Mode 0777 opens the folder to other users, and that alone must get it refused.
  fs::permissions(dir(), fs::perms::all);
  EXPECT_FALSE(lunvar::platform::instance::RuntimeDir().ok());

  fs::permissions(dir(), fs::perms::owner_all);
  // The link's target is private again, so the refusal below is due to the link itself.
  fs::create_directory_symlink(dir(), root() / "link");
  SetEnv("XDG_RUNTIME_DIR", (root() / "link").string());
  EXPECT_FALSE(lunvar::platform::instance::RuntimeDir().ok());

  // Without XDG_RUNTIME_DIR: a private folder of this user under /tmp.
  SetEnv("XDG_RUNTIME_DIR", std::nullopt);
  auto fallback = lunvar::platform::instance::RuntimeDir();
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  // The user id keeps users apart in the shared /tmp: for id 1000 the folder is /tmp/lunvar-1000.
  // It lies outside the test's own root().
  EXPECT_EQ(*fallback, fs::path("/tmp") / ("lunvar-" + std::to_string(::getuid())));
  struct stat st {};
  // lstat does not follow links, so a link to a folder would fail the S_ISDIR check.
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask 077 keeps the group and other bits: 0700 gives 0, while 0755 would give 055 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
