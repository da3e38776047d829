#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <future>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/strings.hpp"
#include "common/threads.hpp"
#include "common/task_group.hpp"
#include "common/timings.hpp"

namespace lunvar {
namespace {

TEST(Error, WrapKeepsTheCauseFindable) {
  Error inner("bad token", ErrorKind::Business);
  Error outer = Error::Wrap("配置文件解析失败: ", inner);
  EXPECT_EQ(outer.text(), "配置文件解析失败: bad token");
  EXPECT_TRUE(outer.Has(ErrorKind::Business));
  EXPECT_FALSE(outer.Has(ErrorKind::Fatal));
  Error marked = Error::Mark(outer, ErrorKind::Fatal);
  EXPECT_EQ(marked.text(), outer.text());
  EXPECT_TRUE(marked.Has(ErrorKind::Fatal));
  EXPECT_TRUE(marked.Has(ErrorKind::Business));
  EXPECT_EQ(marked.Find(ErrorKind::Business)->text(), "bad token");
}

// Every Unicode white space goes at both ends, whatever input method put it there.
TEST(TrimSpace, RemovesEveryUnicodeBlankAtBothEnds) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  a b \t\r\n\v\f", "a b"},
      {"\xC2\xA0tok\xC2\xA0", "tok"},                         // U+00A0
      {"\xE3\x80\x80tok\xE3\x80\x80", "tok"},               // U+3000
      {"\xE2\x80\x83\xE2\x80\x8A tok\xE2\x80\xAF", "tok"},  // U+2003, U+200A, U+202F
      {"\xE1\x9A\x80\xE2\x81\x9Ftok\xE2\x80\xA8\xE2\x80\xA9", "tok"},
      {"\xC2\x85\xC2\xA0", ""},
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},  // inside: kept
      {"中文", "中文"},
      {"\xE2\x80\x8Btok", "\xE2\x80\x8Btok"},  // U+200B is not white space
      {"x\xE3\x80", "x\xE3\x80"},              // a cut sequence is not a blank
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Result, HoldsValueOrError) {
  Result<int> v = 7;
  Result<int> e = Error("x");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, 7);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().text(), "x");
  Status s;
  EXPECT_TRUE(s.ok());
}

TEST(Timings, ScaledMultipliesEveryDuration) {
  Timings t = Timings{}.Scaled(0.001);
  EXPECT_EQ(t.idleRead, 90ms);
  EXPECT_EQ(t.dial, 8ms);
  EXPECT_EQ(t.updateInterval, 3600ms);
  EXPECT_EQ(t.updatePause, std::chrono::microseconds(600));
}

TEST(CancelToken, ParentCancelsChildrenNotTheOtherWay) {
  CancelToken root;
  CancelToken child = root.Child();
  CancelToken grandchild = child.Child();
  CancelToken sibling = root.Child();
  grandchild.Cancel();
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_FALSE(child.Cancelled());
  root.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(sibling.Cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndNotAfterDeregistration) {
  CancelToken root;
  CancelToken child = root.Child();
  int ran = 0, removed = 0;
  auto keep = child.OnCancel([&] { ++ran; });
  { auto gone = child.OnCancel([&] { ++removed; }); }
  root.Cancel();
  root.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  auto after = child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancelToken, ChildrenThatEndDoNotPileUpOnTheParent) {
  CancelToken root;
  for (int i = 0; i < 100000; ++i) {
    CancelToken c = root.Child();
    c.Cancel();
  }
  std::atomic<int> ran = 0;
  std::thread t([&] { auto r = root.OnCancel([&] { ++ran; }); root.Cancel(); });
  t.join();
  EXPECT_EQ(ran, 1);
}

// Deregistering a callback that the cancelling thread is running waits until
// it has run, then returns, however the two threads interleave (many rounds,
// each with the callback running a little longer). A lost wake-up hangs here.
TEST(CancelToken, DeregisteringWaitsForTheCallbackRunningElsewhere) {
  for (int round = 0; round < 4000; ++round) {
    CancelToken token;
    std::atomic<bool> entered{false}, finished{false};
    auto registration = token.OnCancel([&, spin = round % 400] {
      entered = true;
      for (volatile int i = 0; i < spin * spin; i = i + 1) {
      }
      finished = true;
    });
    std::thread canceller([&] { token.Cancel(); });
    while (!entered) std::this_thread::yield();
    registration.reset();
    EXPECT_TRUE(finished) << "round " << round;
    canceller.join();
  }
}

// A callback may deregister itself and drop the last reference to its token
// while the cancelling thread runs it: neither waits for the callback.
TEST(CancelToken, ACallbackMayDeregisterItselfAndEndItsToken) {
  CancelToken root;
  auto child = std::make_unique<CancelToken>(root.Child());
  CancelRegistration self;
  int ran = 0;
  self = child->OnCancel([&] {
    ++ran;
    self.reset();
    child.reset();
  });
  root.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(child, nullptr);
}

// Sleeps and waits end when the token is cancelled from another thread,
// whether that happens before or while they wait (many rounds); a wait on a
// condition also ends when it is met.
TEST(CancelToken, SleepsAndWaitsEndOnCancelFromAnotherThread) {
  for (int round = 0; round < 500; ++round) {
    CancelToken root;
    CancelToken child = root.Child();
    std::thread canceller([&] { root.Cancel(); });
    EXPECT_FALSE(child.SleepFor(std::chrono::hours(1)));
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    EXPECT_FALSE(child.Wait(cv, lock, [] { return false; }));
    canceller.join();
  }
  CancelToken token;
  std::mutex mu;
  std::condition_variable_any cv;
  bool met = false;
  std::thread setter([&] {
    {
      std::lock_guard lock(mu);
      met = true;
    }
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  EXPECT_TRUE(token.Wait(cv, lock, [&] { return met; }));
  lock.unlock();
  setter.join();
  EXPECT_TRUE(token.SleepFor(std::chrono::milliseconds(1)));
}

TEST(NetworkThreads, FollowTheCoresWithinTwoAndTheCap) {
  struct Case {
    unsigned cores;
    int threads;
  };
  const Case cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, MaxNetworkThreads}, {64, 8}};
  for (const auto& c : cases) EXPECT_EQ(NetworkThreadsFor(c.cores), c.threads) << c.cores;
  EXPECT_GE(DefaultNetworkThreads(), 2);
  EXPECT_LE(DefaultNetworkThreads(), MaxNetworkThreads);
}

TEST(TaskGroup, EndedTasksAreJoinedSoThreadsDoNotPileUp) {
  TaskGroup group;
  for (int i = 0; i < 1000; ++i) {
    std::promise<void> ran;
    group.Spawn([&] { ran.set_value(); });
    ran.get_future().wait();
    // The one just run, and the few before it whose threads may still be on
    // their way out when the next one starts.
    ASSERT_LE(group.Held(), 8u) << "after " << i + 1 << " tasks";
  }
  group.JoinAll();
  EXPECT_EQ(group.Held(), 0u);
}

TEST(TaskGroup, TasksRunAtOnceSideBySideAndJoinAllWaitsForThem) {
  TaskGroup group;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 16; ++i) {
    group.Spawn([&, gate] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  std::promise<void> quick;
  group.Spawn([&] { quick.set_value(); });  // not held up by the sixteen waiting ones
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  group.JoinAll();
  EXPECT_EQ(started, 16);
  EXPECT_EQ(finished, 16);
}

TEST(TaskGroup, ATaskThatJoinsItsOwnGroupIsNotWaitedFor) {
  TaskGroup group;
  std::promise<void> joined;
  group.Spawn([&] {
    group.JoinAll();
    joined.set_value();
  });
  EXPECT_EQ(joined.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace lunvar
