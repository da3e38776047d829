// The network watcher in a network namespace of its own, where bringing the
// loopback interface up makes its address and routes appear. Skipped where
// the process may not make a namespace.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/netwatch/netwatch.hpp"

namespace lunvar::platform::netwatch {
namespace {

constexpr int kSkip = 77;

// Runs in the child: 0 when the change was reported, 1 when not, kSkip when
// no namespace could be made.
int WatchLoopbackComingUp() {
  if (::unshare(CLONE_NEWNET) != 0) return kSkip;
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  auto watcher = Start([&] {
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  if (!watcher) return 1;
  if (std::system("ip link set lo up") != 0) return kSkip;
  std::unique_lock lock(mu);
  const bool seen = cv.wait_for(lock, std::chrono::seconds(10), [&] { return changes > 0; });
  lock.unlock();
  watcher.reset();  // stops cleanly
  return seen ? 0 : 1;
}

TEST(NetWatch, AnAddressAndRouteAppearingIsReported) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(WatchLoopbackComingUp());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kSkip) GTEST_SKIP() << "no network namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NetWatch, StartsAndStopsWithoutChanges) {
  auto watcher = Start([] {});
  ASSERT_TRUE(watcher);
  watcher.reset();
}

}  // namespace
}  // namespace lunvar::platform::netwatch
