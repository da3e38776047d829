// The tray icon against a fake tray host on the test's private session bus
// (headless.sh): a tiny org.kde.StatusNotifierWatcher on a connection of its
// own, which records the items that register. The test then reads the item
// and its menu over the bus as a panel would, and clicks the entries.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "fake_watcher.hpp"
#include "platform/shell/gtk_thread.hpp"
#include "platform/tray/icon_file.hpp"
#include "platform/tray/icons.hpp"
#include "platform/tray/tray.hpp"

namespace {
namespace fs = std::filesystem;
namespace tray = lunvar::platform::tray;
using lunvar::test::Click;
using lunvar::test::Entry;
using lunvar::test::Eventually;
using lunvar::test::FakeWatcher;
using lunvar::test::MenuEntries;
using lunvar::test::StringProperty;

// GTK with its loop on a thread of its own, as the window runs it.
class GtkLoop {
 public:
  GtkLoop() {
    std::promise<bool> up;
    auto ready = up.get_future();
    thread_ = std::thread([this, &up] {
      if (!gtk_init_check(nullptr, nullptr)) {
        up.set_value(false);
        return;
      }
      lunvar::platform::gtkthread::Attach();
      loop_ = g_main_loop_new(nullptr, FALSE);
      up.set_value(true);
      g_main_loop_run(loop_);
      lunvar::platform::gtkthread::Detach();
    });
    ok_ = ready.get();
  }
  ~GtkLoop() {
    if (loop_) {
      // Quit from the loop itself, after the work posted before.
      lunvar::platform::gtkthread::Post([l = loop_] { g_main_loop_quit(l); });
    }
    thread_.join();
    if (loop_) g_main_loop_unref(loop_);
  }
  bool ok() const { return ok_; }
  // Returns once everything posted to the GTK thread before has run.
  void Flush() {
    lunvar::platform::gtkthread::RunAndWait([] {});
  }

 private:
  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  bool ok_ = false;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr)
        << "run through tests/integration/platform/headless.sh";
    ASSERT_TRUE(gtk_.ok());
  }
  GtkLoop gtk_;
  std::atomic<int> shows_{0};
  std::atomic<int> quits_{0};
  std::unique_ptr<tray::Handle> Start(lunvar::CancelToken token = {}) {
    return tray::Start(
        token, [this] { ++shows_; }, [this] { ++quits_; });
  }
};

TEST_F(Tray, ReadyOnceAHostTookTheIconWithItsMenuAndIconFile) {
  FakeWatcher watcher;
  auto handle = Start();
  ASSERT_TRUE(Eventually([&] { return handle->Ready(); })) << "never ready with a tray host";
  ASSERT_EQ(watcher.items().size(), 1u);
  const auto item = watcher.items()[0];
  GDBusConnection* bus = watcher.bus();

  EXPECT_EQ(StringProperty(bus, item, "Title"), "Lunvar · 内网穿透客户端");
  EXPECT_EQ(StringProperty(bus, item, "Status"), "Active");

  // The icon: the compiled-in picture in the temporary folder, named by its MD5.
  const lunvar::desktop::Asset* png = lunvar::platform::icons::FindIcon("/lunvar-48.png");
  ASSERT_NE(png, nullptr);
  const fs::path iconFile = fs::path(g_get_tmp_dir()) / tray::IconFileName(png->body);
  const std::string iconName = StringProperty(bus, item, "IconName");
  EXPECT_EQ(fs::path(iconName), iconFile) << iconName;
  std::ifstream in(iconFile, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), png->body);
  struct stat st {};
  ASSERT_EQ(::stat(iconFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The menu: the state line, a separator, "打开Lunvar", a separator, "退出".
  const std::string menu = StringProperty(bus, item, "Menu");
  std::vector<Entry> all;
  ASSERT_TRUE(Eventually([&] { return (all = MenuEntries(bus, item, menu)).size() == 5; }))
      << "menu has " << all.size() << " entries";
  EXPECT_EQ(all[0].label, "状态：未连接");
  EXPECT_FALSE(all[0].enabled);
  EXPECT_EQ(all[1].type, "separator");
  const std::vector<Entry> entries(all.begin() + 2, all.end());
  EXPECT_EQ(entries[0].label, "打开Lunvar");
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "退出");

  // "打开Lunvar" shows the window, as many times as it is chosen.
  ASSERT_TRUE(Click(bus, item, menu, entries[0].id));
  EXPECT_TRUE(Eventually([&] { return shows_ == 1; }));
  ASSERT_TRUE(Click(bus, item, menu, entries[0].id));
  EXPECT_TRUE(Eventually([&] { return shows_ == 2; }));
  // The host's activate (a double click on most panels) shows it too.
  GVariant* r = lunvar::test::Call(bus, item, "org.kde.StatusNotifierItem", "SecondaryActivate",
                                   g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(Eventually([&] { return shows_ == 3; }));

  // "退出" quits once; the menu task then ends, so later clicks do nothing.
  ASSERT_TRUE(Click(bus, item, menu, entries[2].id));
  EXPECT_TRUE(Eventually([&] { return quits_ == 1; }));
  ASSERT_TRUE(Click(bus, item, menu, entries[2].id));
  ASSERT_TRUE(Click(bus, item, menu, entries[0].id));
  gtk_.Flush();
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(shows_, 3);

  // Close removes the icon: the item leaves the bus.
  handle->Close();
  EXPECT_FALSE(handle->Ready());
  EXPECT_TRUE(Eventually([&] { return StringProperty(bus, item, "Title") == "<no answer>"; }))
      << "the item is still on the bus";
  handle->Close();  // twice is harmless
}

TEST_F(Tray, NotReadyWithoutAHostUntilOneAppears) {
  auto handle = Start();
  // The set-up has run on the GTK thread (the icon file is its first step).
  gtk_.Flush();
  const lunvar::desktop::Asset* png = lunvar::platform::icons::FindIcon("/lunvar-48.png");
  ASSERT_TRUE(fs::exists(fs::path(g_get_tmp_dir()) / tray::IconFileName(png->body)));
  EXPECT_FALSE(handle->Ready());

  // A tray host that starts later (a panel restarting) takes the icon.
  FakeWatcher watcher;
  EXPECT_TRUE(Eventually([&] { return handle->Ready(); })) << "not ready after the host came";
  EXPECT_EQ(watcher.items().size(), 1u);
  handle.reset();  // the handle's end closes the icon
}

TEST_F(Tray, CloseBeforeTheIconIsUpLeavesNoIcon) {
  FakeWatcher watcher;
  // Close runs on the GTK thread ahead of the set-up that Start queues there.
  std::promise<tray::Handle*> started;
  std::shared_future<tray::Handle*> handleOf = started.get_future().share();
  lunvar::platform::gtkthread::Post([handleOf] { handleOf.get()->Close(); });
  auto handle = Start();
  started.set_value(handle.get());
  gtk_.Flush();
  EXPECT_FALSE(handle->Ready());
  EXPECT_TRUE(watcher.items().empty());
  const lunvar::desktop::Asset* png = lunvar::platform::icons::FindIcon("/lunvar-48.png");
  EXPECT_FALSE(fs::exists(fs::path(g_get_tmp_dir()) / tray::IconFileName(png->body)));
}

TEST_F(Tray, CancellingTheTokenEndsTheMenuTask) {
  FakeWatcher watcher;
  lunvar::CancelToken app;
  auto handle = Start(app);
  ASSERT_TRUE(Eventually([&] { return handle->Ready(); }));
  const auto item = watcher.items().at(0);
  const std::string menu = StringProperty(watcher.bus(), item, "Menu");
  std::vector<Entry> entries;
  ASSERT_TRUE(
      Eventually([&] { return (entries = MenuEntries(watcher.bus(), item, menu)).size() == 5; }));
  app.Cancel();
  ASSERT_TRUE(Click(watcher.bus(), item, menu, entries[4].id));
  gtk_.Flush();
  EXPECT_EQ(quits_, 0);
  handle->Close();
}

// Without a GTK loop (no window) the tray cannot come up and says why.
TEST(TrayWithoutLoop, NeverReadyAndReportsIt) {
  ::testing::internal::CaptureStderr();
  auto handle = tray::Start(
      lunvar::CancelToken(), [] {}, [] {});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("systray error: unable to init instance: "), std::string::npos) << err;
  EXPECT_FALSE(handle->Ready());
  handle->Close();
  handle->Close();
}

}  // namespace

TEST_F(Tray, TheIconTellsTheState) {
  FakeWatcher watcher;
  auto handle = Start();
  ASSERT_TRUE(Eventually([&] { return handle->Ready(); }));
  const auto item = watcher.items().at(0);
  GDBusConnection* bus = watcher.bus();
  const std::string menu = StringProperty(bus, item, "Menu");

  const tray::View views[] = {
      {tray::Variant::Connecting, "Lunvar · 0/2 个服务器在线 · ↑ 0 B ↓ 0 B", "状态：正在连接"},
      {tray::Variant::AllOnline, "Lunvar · 2/2 个服务器在线 · ↑ 1.5 KB ↓ 2.0 MB", "状态：全部在线"},
      {tray::Variant::SomeOnline, "Lunvar · 1/2 个服务器在线 · ↑ 1.5 KB ↓ 2.0 MB", "状态：部分在线"},
      {tray::Variant::Offline, "Lunvar · 0/2 个服务器在线 · ↑ 1.5 KB ↓ 2.0 MB", "状态：连接异常"},
  };
  std::set<std::string> pictures;
  for (const auto& view : views) {
    handle->Show(view);
    handle->Show(view);  // the same view again changes nothing
    const lunvar::desktop::Asset* png = lunvar::platform::icons::FindIcon(tray::IconAsset(view.variant));
    ASSERT_NE(png, nullptr) << tray::IconAsset(view.variant);
    const fs::path iconFile = fs::path(g_get_tmp_dir()) / tray::IconFileName(png->body);
    EXPECT_TRUE(Eventually([&] { return StringProperty(bus, item, "IconName") == iconFile.string(); }))
        << view.stateLine << ": " << StringProperty(bus, item, "IconName");
    EXPECT_TRUE(Eventually([&] { return StringProperty(bus, item, "Title") == view.tooltip; }))
        << StringProperty(bus, item, "Title");
    std::vector<Entry> entries;
    EXPECT_TRUE(Eventually([&] {
      entries = MenuEntries(bus, item, menu);
      return !entries.empty() && entries[0].label == view.stateLine;
    })) << (entries.empty() ? "no menu" : entries[0].label);
    pictures.insert(iconFile.string());
  }
  EXPECT_EQ(pictures.size(), 4u) << "four different pictures";
  handle->Close();
}
