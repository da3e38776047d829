// The network watcher on Windows: the system accepts the address
// notification, and stopping the watcher returns (its thread ends, and no
// callback runs after it). Wine makes no address changes, so the call of
// `changed` itself is not seen here.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/netwatch/netwatch.hpp"

namespace lunvar::platform::netwatch {
namespace {

TEST(WindowsNetwatch, StartsWatchingAndStopsAgain) {
  std::atomic<int> calls{0};
  for (int round = 0; round < 3; ++round) {
    auto watcher = Start([&] { ++calls; });
    ASSERT_NE(watcher, nullptr) << "the address notification was refused";
    watcher.reset();
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace lunvar::platform::netwatch
