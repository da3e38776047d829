// Desktop notifications against a fake notification service on the test's
// private session bus (headless.sh): what arrives, the rate limit of refused
// visitors, the off switch, and a bus without any notification service.
#include <gtest/gtest.h>

#include <atomic>

#include "child.hpp"
#include "desktop/notices.hpp"
#include "fake_notifications.hpp"
#include "platform/notify/notify.hpp"

namespace {
namespace notify = lunvar::platform::notify;
using lunvar::desktop::NoticePolicy;
using lunvar::desktop::Notices;
using lunvar::test::Eventually;
using lunvar::test::FakeNotifications;
using namespace std::chrono_literals;

std::vector<std::string> Bodies(const std::vector<FakeNotifications::Shown>& shown) {
  std::vector<std::string> b;
  for (const auto& s : shown) b.push_back(s.title + "|" + s.body);
  return b;
}

TEST(Notify, ANotificationReachesTheService) {
  FakeNotifications service;
  std::atomic<int> failures{0};
  auto notifier = notify::Start([&](const std::string&) { ++failures; });
  notifier->Send("连接已恢复", "VIP 1 已重新连接");
  ASSERT_TRUE(Eventually([&] { return service.shown().size() == 1; }));
  const auto shown = service.shown()[0];
  EXPECT_EQ(shown.app, "Lunvar");
  EXPECT_EQ(shown.title, "连接已恢复");
  EXPECT_EQ(shown.body, "VIP 1 已重新连接");
  EXPECT_EQ(failures, 0);
}

TEST(Notify, WithoutAServiceNothingFailsAndTheReasonIsReportedOnce) {
  std::atomic<int> failures{0};
  std::string reason;
  auto notifier = notify::Start([&](const std::string& r) {
    reason = r;
    ++failures;
  });
  for (int i = 0; i < 3; ++i) notifier->Send("t", "b");
  ASSERT_TRUE(Eventually([&] { return failures == 1; }));
  EXPECT_FALSE(reason.empty());
  // A service that starts later gets the next ones; the earlier sends were
  // all tried before it (one queue), and none was reported again.
  FakeNotifications service;
  notifier->Send("later", "b");
  ASSERT_TRUE(Eventually([&] {
    auto shown = service.shown();
    return !shown.empty() && shown.back().title == "later";
  }));
  EXPECT_EQ(failures, 1);
}

lunvar::client::Snapshot State(const std::string& status, uint64_t visits, int refusedAtEnd) {
  lunvar::client::Snapshot s;
  lunvar::client::Group g;
  g.Server = {"vip1", "VIP 1", "vip1.example:5432"};
  g.Status = status;
  s.Groups = {g};
  s.VisitCount = visits;
  for (int i = 0; i < refusedAtEnd; ++i) s.Visits.push_back({"", "198.51.100.9", "127.0.0.1:22", "vip1", true});
  return s;
}

TEST(Notify, NoticesAreRateLimitedAndTheSwitchTurnsThemOff) {
  FakeNotifications service;
  Notices notices(notify::Start(nullptr), NoticePolicy(60s));
  const auto t0 = NoticePolicy::Clock::now();
  notices.Observe(State("online", 0, 0), true, t0);
  notices.Observe(State("online", 1, 1), true, t0 + 1s);     // shown at once
  notices.Observe(State("online", 3, 2), true, t0 + 2s);     // held back, counted
  notices.Observe(State("online", 4, 3), true, t0 + 30s);    // held back, counted
  notices.Observe(State("online", 4, 3), true, t0 + 62s);    // the minute is over: "3 次"
  notices.Observe(State("reconnecting", 4, 3), false, t0 + 63s);  // switched off: not sent
  notices.UpdateAvailable("2.0.0", false);                      // nor this
  notices.Observe(State("online", 4, 3), true, t0 + 64s);
  notices.UpdateAvailable("2.0.0", true);  // already announced while off: stays quiet
  notices.UpdateAvailable("2.1.0", true);
  ASSERT_TRUE(Eventually([&] { return service.shown().size() >= 4; }));
  EXPECT_EQ(Bodies(service.shown()), (std::vector<std::string>{
                                         "已拦截访客|访问规则拦截了来自 198.51.100.9 的访问",
                                         "已拦截访客|访问规则拦截了 3 次访问，最近一次来自 198.51.100.9",
                                         "连接已恢复|VIP 1 已重新连接",
                                         "发现新版本|Lunvar 2.1.0 可以更新",
                                     }));
}

}  // namespace
