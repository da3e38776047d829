// A fake tray host for the tests: a tiny org.kde.StatusNotifierWatcher on a
// session-bus connection of its own, which records the items that register,
// and the calls a panel makes to read an item and its menu.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvar::test {

// Plays the tray's side of the status notifier protocol: a watcher object on a thread of its own
// records who registers, and free functions then read and click those items the way a panel does.
// The helpers take bus() and an entry from items(), and block their caller in synchronous calls
// while the loop thread goes on answering registrations and property reads. The recorded list is
// shared between the threads under a mutex.
inline constexpr char kWatcherXml[] = R"(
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
  // Where to reach a registered item: the unique bus name of the connection that registered it,
  // and the object path to call there.
  struct Item {
    std::string sender;
    std::string path;
  };

  FakeWatcher() {
    std::promise<void> owned;
    auto done = owned.get_future();
    thread_ = std::thread([this, &owned] { Run(owned); });
    // The promise is set from within the running loop, so once this returns the name is held and
    // context_, loop_ and bus_ can be read from this thread.
    done.wait();
  }
  ~FakeWatcher() {
    // Queues the quit on the loop thread. The join then waits until that thread has given up the
    // name and closed the connection.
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
  // Borrowed: the loop thread drops the connection during destruction, so the pointer must not
  // outlive this object. GDBus lets other threads send on it while the loop thread serves it.
  GDBusConnection* bus() const { return bus_; }

 private:
  void Run(std::promise<void>& owned) {
    context_ = g_main_context_new();
    // Method calls, property reads and the name callback go to the context that is the thread's
    // default when they are set up. Without this push they would go to the global default context,
    // which this thread does not run, and the constructor would keep waiting.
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
    // Exported before the name is requested, so whoever sees the name appear can already call the
    // object.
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
        // The argument may be an object path or a bus name. "/my/item" sent by :1.42 is stored as
        // {":1.42", "/my/item"}; a name such as "org.example.App" gives {":1.42",
        // "/StatusNotifierItem"}, since the sender already says which connection to call.
        // Registering twice adds two entries.
        self->items_.push_back({sender, s[0] == '/' ? s : "/StatusNotifierItem"});
      }
      g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                    "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                    g_variant_new("(s)", sender), nullptr);
    }
    // Both methods end here with an empty reply, as neither declares a result. A host registration
    // is answered without being recorded.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  static GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError**, gpointer data) {
    auto* self = static_cast<FakeWatcher*>(data);
    std::string p = property;
    if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (p == "ProtocolVersion") return g_variant_new_int32(0);
    // Of the three properties in the XML only the item list is left here; GDBus itself rejects
    // names that are not declared. The explicit type lets the builder end as a valid empty array
    // when nothing has registered.
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mu_);
    // Sender and path are joined without a separator, as the path brings its own slash: ":1.42"
    // and "/StatusNotifierItem" become ":1.42/StatusNotifierItem".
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
inline GVariant* Call(GDBusConnection* bus, const FakeWatcher::Item& item, const char* iface,
                      const char* method, GVariant* params, const char* path = nullptr) {
  // Waits at most 5000 ms. The call takes over params when they are floating, as fresh from
  // g_variant_new; the caller must unref the result. The menu helpers pass a path because the menu
  // is a different object from the item.
  return g_dbus_connection_call_sync(bus, item.sender.c_str(), path ? path : item.path.c_str(),
                                     iface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

inline std::string StringProperty(GDBusConnection* bus, const FakeWatcher::Item& item,
                                  const char* name) {
  GVariant* r = Call(bus, item, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
  // Failures come back as marker texts, so a failed comparison in a test shows whether the call or
  // the type was at fault.
  if (!r) return "<no answer>";
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  // Object paths count as text because a property such as the menu's location is one. The text is
  // copied into out before v, which holds it, is released.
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
  bool enabled = true;
};

// The top level of the item's menu, through the dbusmenu interface.
inline std::vector<Entry> MenuEntries(GDBusConnection* bus, const FakeWatcher::Item& item,
                                      const std::string& menuPath) {
  std::vector<Entry> out;
  const gchar* none[] = {nullptr};
  // Asks from parent 0, the root, one level deep; the empty name list requests all properties. A
  // failed call gives the same empty result as a menu without entries.
  GVariant* r = Call(bus, item, "com.canonical.dbusmenu", "GetLayout",
                     g_variant_new("(ii^as)", 0, 1, none), menuPath.c_str());
  if (!r) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  // The layout is (id, properties, children), so index 2 holds the rows. Each row is wrapped in a
  // variant and has the same three-part shape.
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
    // A lookup leaves its target alone when the key is absent, so the value set beforehand is the
    // default: enabled and visible unless the item says otherwise. The "b" format writes a
    // gboolean, which is wider than bool, hence the separate variable.
    gboolean enabled = TRUE;
    g_variant_lookup(props, "enabled", "b", &enabled);
    e.enabled = enabled != FALSE;
    gboolean visible = TRUE;
    g_variant_lookup(props, "visible", "b", &visible);
    // Hidden rows are left out, so a position in the result can differ from the one in the layout;
    // use the id to click.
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

inline bool Click(GDBusConnection* bus, const FakeWatcher::Item& item, const std::string& menuPath,
                  int id) {
  // An Event carries the row's id, the event name, a data variant and a timestamp; the last two
  // are just zeros here.
  GVariant* r =
      Call(bus, item, "com.canonical.dbusmenu", "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), menuPath.c_str());
  if (r) g_variant_unref(r);
  // True means that the item answered the call, not that the click had an effect.
  return r != nullptr;
}

}  // namespace lunvar::test
