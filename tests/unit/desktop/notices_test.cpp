// What the notifications say and when, on snapshot values.
#include <gtest/gtest.h>

#include "desktop/notices.hpp"

namespace lunvar::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = NoticePolicy::Clock;

// The server is the same in every group made here, so successive snapshots read as one session
// changing its state.
client::Group G(std::string status, std::string error = "") {
  client::Group g;
  g.Server = {"vip1", "VIP 1", "vip1.example:5432"};
  g.Status = std::move(status);
  g.Error = std::move(error);
  return g;
}

client::Snapshot Groups(std::vector<client::Group> groups) {
  client::Snapshot s;
  s.Groups = std::move(groups);
  return s;
}

std::vector<std::string> Titles(const std::vector<Notice>& notices) {
  std::vector<std::string> t;
  for (const auto& n : notices) t.push_back(n.title);
  return t;
}

// A loss is told only for a session that was seen online, and once however many retries follow. In
// the second case the two reconnecting steps give one notice, and the next online step gives the
// matching restore. Going offline clears the loss, so the online step after it is silent.
TEST(NoticePolicy, ASessionIsAnnouncedLostAndRestoredOncePerChange) {
  struct Step {
    client::Group group;
    std::vector<std::string> titles;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"connecting for the first time says nothing",
       {{G("connecting"), {}}, {G("online"), {}}}},
      {"lost, retried, restored",
       {{G("online"), {}},
        {G("reconnecting", "2 秒后重试"), {"连接已断开"}},
        {G("connecting"), {}},
        {G("reconnecting", "4 秒后重试"), {}},
        {G("online"), {"连接已恢复"}},
        {G("online"), {}}}},
      {"a disconnect by the user is no loss",
       {{G("online"), {}}, {G("offline"), {}}, {G("connecting"), {}}, {G("online"), {}}}},
      {"a fatal end is a loss; a later manual reconnect restores",
       {{G("online"), {}}, {G("error", "认证失败: x"), {"连接已断开"}}, {G("online"), {"连接已恢复"}}}},
      {"a user disconnect after a loss forgets it",
       {{G("online"), {}}, {G("reconnecting"), {"连接已断开"}}, {G("offline"), {}}, {G("online"), {}}}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh policy, since it remembers the state of earlier steps.
    NoticePolicy policy;
    int i = 0;
    for (const auto& step : c.steps) {
      EXPECT_EQ(Titles(policy.Observe(Groups({step.group}), Clock::now())), step.titles)
          << c.name << ", step " << i++;
    }
  }
}

TEST(NoticePolicy, TheTextsNameTheServerAndTheReason) {
  NoticePolicy policy;
  // The session has to be seen online first, or the error that follows would not count as a loss.
  policy.Observe(Groups({G("online")}), Clock::now());
  EXPECT_EQ(policy.Observe(Groups({G("error", "服务端已踢下线: 重复登录")}), Clock::now()),
            (std::vector<Notice>{{"连接已断开", "VIP 1 的会话已断开：服务端已踢下线: 重复登录"}}));
  EXPECT_EQ(policy.Observe(Groups({G("online")}), Clock::now()),
            (std::vector<Notice>{{"连接已恢复", "VIP 1 已重新连接"}}));
  policy.Observe(Groups({G("online")}), Clock::now());
  // While reconnecting, the countdown in the error field is not shown; the text says that the
  // program is retrying by itself.
  EXPECT_EQ(policy.Observe(Groups({G("reconnecting", "2 秒后重试")}), Clock::now()),
            (std::vector<Notice>{{"连接已断开", "VIP 1 的会话已断开，正在自动重连"}}));
}

// A snapshot after `total` visits whose newest ones are `recent` (true: refused).
client::Snapshot Visits(uint64_t total, std::vector<bool> recent, std::string ip = "192.0.2.7") {
  client::Snapshot s;
  s.VisitCount = total;
  // The newest visit is the last element, so a list grows at its end as the total rises.
  for (bool blocked : recent) s.Visits.push_back({"", ip, "127.0.0.1:80", "vip1", blocked});
  return s;
}

// New visits are found from the growth of the total: going from 2 to 5 means the last three
// entries are new, and all three are refused. They are held back because the first notice went out
// at 1 s, and are told at 61 s, exactly one interval later.
TEST(NoticePolicy, RefusedVisitorsAtMostOncePerIntervalWithACount) {
  NoticePolicy policy(60s);
  // Time is passed in as a value, so the intervals are checked without waiting.
  const auto t0 = Clock::now();
  EXPECT_TRUE(policy.Observe(Visits(1, {false}), t0).empty()) << "an accepted visitor is no news";
  EXPECT_EQ(policy.Observe(Visits(2, {false, true}), t0 + 1s),
            (std::vector<Notice>{{"已拦截访客", "访问规则拦截了来自 192.0.2.7 的访问"}}));
  // Within the minute: counted, not shown; the same snapshot again adds nothing.
  EXPECT_TRUE(policy.Observe(Visits(5, {false, true, true, true, true}), t0 + 10s).empty());
  EXPECT_TRUE(policy.Observe(Visits(5, {false, true, true, true, true}), t0 + 20s).empty());
  // The minute is over: one notice for the three, even without a new one.
  EXPECT_EQ(policy.Observe(Visits(5, {false, true, true, true, true}), t0 + 61s),
            (std::vector<Notice>{{"已拦截访客", "访问规则拦截了 3 次访问，最近一次来自 192.0.2.7"}}));
  // The total is still 5, so the refused entry in this list is not new, and the held count was
  // cleared by the last notice.
  EXPECT_TRUE(policy.Observe(Visits(5, {true}), t0 + 200s).empty()) << "nothing left to tell";
}

// The total says 1000, but only two entries can be looked at, so only those two are reported. A
// visit without an address gets a fixed text in its place.
TEST(NoticePolicy, RefusedVisitorsBeyondTheKeptListAreCountedFromWhatIsKept) {
  NoticePolicy policy(60s);
  // 1000 new visits, of which the service keeps the newest two.
  EXPECT_EQ(policy.Observe(Visits(1000, {true, true}, ""), Clock::now()),
            (std::vector<Notice>{{"已拦截访客", "访问规则拦截了 2 次访问，最近一次来自 未知地址"}}));
}

TEST(NoticePolicy, ANewVersionIsAnnouncedOnce) {
  NoticePolicy policy;
  EXPECT_FALSE(policy.UpdateAvailable(""));
  EXPECT_EQ(policy.UpdateAvailable("1.2.0"), (Notice{"发现新版本", "Lunvar 1.2.0 可以更新"}));
  EXPECT_FALSE(policy.UpdateAvailable("1.2.0")) << "the same version in a later status";
  // Only a repeat of the version already announced is silent; a different one is told again.
  EXPECT_TRUE(policy.UpdateAvailable("1.3.0"));
}

}  // namespace
}  // namespace lunvar::desktop
