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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "platform/shell/gtk_thread.hpp"
#include "platform/tray/icon_file.hpp"
#include "platform/tray/icons.hpp"
#include "platform/tray/tray.hpp"

namespace {
namespace fs = std::filesystem;
namespace tray = lunvar::platform::tray;
using lunvar::test::Eventually;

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

constexpr char kWatcherXml[] = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// The fake tray host: owns the watcher's name on a connection of its own,
// served by a thread with its own main context.
class FakeWatcher {
 public:
  struct Item {
    std::string sender;
    std::string path;
  };

  FakeWatcher() {
    std::promise<void> owned;
    auto done = owned.get_future();
    thread_ = std::thread([this, &owned] { Run(owned); });
    done.wait();
  }
  ~FakeWatcher() {
    g_main_context_invoke(
        context_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  std::vector<Item> items() {
    std::lock_guard lock(mu_);
    return items_;
  }
  GDBusConnection* bus() const { return bus_; }

 private:
  void Run(std::promise<void>& owned) {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        &FakeWatcher::OnCall, &FakeWatcher::OnGet, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    struct Owned {
      std::promise<void>* p;
    } o{&owned};
    guint id = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) { static_cast<Owned*>(d)->p->set_value(); },
        nullptr, &o, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(id);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void OnCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      {
        std::lock_guard lock(self->mu_);
        std::string s = service;
        self->items_.push_back({sender, s[0] == '/' ? s : "/StatusNotifierItem"});
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", sender), nullptr);
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    for (const auto& i : self->items_) g_variant_builder_add(&b, "s", (i.sender + i.path).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::vector<Item> items_;
};

// Calls a method over the bus, as a panel would; nullptr on failure.
GVariant* Call(GDBusConnection* bus, const FakeWatcher::Item& item, const char* iface,
               const char* method, GVariant* params, const char* path = nullptr) {
  return g_dbus_connection_call_sync(bus, item.sender.c_str(), path ? path : item.path.c_str(),
                                     iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

std::string StringProperty(GDBusConnection* bus, const FakeWatcher::Item& item, const char* name) {
  GVariant* r = Call(bus, item, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  if (!r) return "<no answer>";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(v, nullptr)
                        : "<not a text>";
  g_variant_unref(v);
  g_variant_unref(r);
  return out;
}

struct Entry {
  int id;
  std::string label;
  std::string type;
};

// The top level of the item's menu, through the dbusmenu interface.
std::vector<Entry> MenuEntries(GDBusConnection* bus, const FakeWatcher::Item& item,
                               const std::string& menuPath) {
  std::vector<Entry> out;
  const gchar* none[] = {nullptr};
  GVariant* r = Call(bus, item, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, 1, none), menuPath.c_str());
  if (!r) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    Entry e{id, "", ""};
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
    if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    if (visible) out.push_back(e);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool Click(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& menuPath,
           int id) {
  GVariant* r =
      Call(bus, item, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), menuPath.c_str());
  if (r) g_variant_unref(r);
  return r != nullptr;
}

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

  // The menu: "打开Lunvar", a separator, "退出".
  const std::string menu = StringProperty(bus, item, "Menu");
  std::vector<Entry> entries;
  ASSERT_TRUE(Eventually([&] { return (entries = MenuEntries(bus, item, menu)).size() == 3; }))
      << "menu has " << entries.size() << " entries";
  EXPECT_EQ(entries[0].label, "打开Lunvar");
  EXPECT_EQ(entries[1].type, "separator");
  EXPECT_EQ(entries[2].label, "退出");

  // "打开Lunvar" shows the window, as many times as it is chosen.
  ASSERT_TRUE(Click(bus, item, menu, entries[0].id));
  EXPECT_TRUE(Eventually([&] { return shows_ == 1; }));
  ASSERT_TRUE(Click(bus, item, menu, entries[0].id));
  EXPECT_TRUE(Eventually([&] { return shows_ == 2; }));
  // The host's activate (a double click on most panels) shows it too.
  GVariant* r = Call(bus, item, "org.kde.StatusNotifierItem", "SecondaryActivate",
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
      Eventually([&] { return (entries = MenuEntries(watcher.bus(), item, menu)).size() == 3; }));
  app.Cancel();
  ASSERT_TRUE(Click(watcher.bus(), item, menu, entries[2].id));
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
