// What the tray icon tells, from the group states of a snapshot.
#include <gtest/gtest.h>

#include "desktop/tray_view.hpp"

namespace lunvar::desktop {
namespace {

using platform::tray::Variant;

// Servers get the IDs s0, s1 and so on in list order, so no two groups share one.
client::Snapshot With(std::vector<std::string> statuses) {
  client::Snapshot s;
  int i = 0;
  for (auto& st : statuses) {
    client::Group g;
    g.Server.ID = "s" + std::to_string(i++);
    g.Status = st;
    s.Groups.push_back(g);
  }
  return s;
}

// Offline groups do not spoil the state: one online beside two offline still reads as all online.
// An online group beside one that is retrying or failed gives some online. With none online, a
// connecting or reconnecting group outranks an error. Errors alone share the offline icon and
// differ only in the line of text.
TEST(TrayView, StateMapping) {
  const struct {
    std::vector<std::string> statuses;
    Variant variant;
    const char* line;
  } cases[] = {
      {{}, Variant::Offline, "状态：未连接"},
      {{"offline", "offline"}, Variant::Offline, "状态：未连接"},
      {{"online", "offline", "offline"}, Variant::AllOnline, "状态：全部在线"},
      {{"online", "online"}, Variant::AllOnline, "状态：全部在线"},
      {{"online", "reconnecting"}, Variant::SomeOnline, "状态：部分在线"},
      {{"online", "error"}, Variant::SomeOnline, "状态：部分在线"},
      {{"connecting", "offline"}, Variant::Connecting, "状态：正在连接"},
      {{"reconnecting", "error"}, Variant::Connecting, "状态：正在连接"},
      {{"error", "offline"}, Variant::Offline, "状态：连接异常"},
      {{"error", "error"}, Variant::Offline, "状态：连接异常"},
  };
  for (const auto& c : cases) {
    const auto view = TrayViewOf(With(c.statuses));
    std::string name;
    for (const auto& s : c.statuses) name += s + " ";
    EXPECT_EQ(view.variant, c.variant) << name;
    EXPECT_EQ(view.stateLine, c.line) << name;
  }
}

// The second number counts all groups, offline ones included, and the first only those online.
// 1536 bytes are 1536 / 1024 = 1.5 KB.
TEST(TrayView, TheTooltipNamesTheServersOnlineAndTheTotals) {
  auto s = With({"online", "reconnecting", "offline", "online"});
  s.Upload = 1536;
  s.Download = 20 * 1024 * 1024;
  EXPECT_EQ(TrayViewOf(s).tooltip, "Lunvar · 2/4 个服务器在线 · ↑ 1.5 KB ↓ 20.0 MB");
  EXPECT_EQ(TrayViewOf(With({})).tooltip, "Lunvar · 0/0 个服务器在线 · ↑ 0 B ↓ 0 B");
}

// Units step by 1024, and only plain bytes go without a decimal. TB is the last unit, so 2048 TB
// stays as it is and is not turned into a larger one.
TEST(TrayView, BytesAreWrittenAsTheInterfaceWritesThem) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {5ull << 40, "5.0 TB"},
      {2048ull << 40, "2048.0 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace lunvar::desktop
