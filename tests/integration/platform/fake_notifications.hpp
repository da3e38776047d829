// A fake notification service for the tests: org.freedesktop.Notifications
// on a session-bus connection of its own, recording every Notify call.
#pragma once

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lunvar::test {

// Stands in for the desktop's notification service so that a test can see what was shown. The
// constructor starts a thread that opens its own bus connection, exports the object, claims the
// name and runs a main loop. Notify calls arrive on that thread and are appended to a list, which
// the test reads as a copy under the same mutex. The destructor stops the loop and joins the
// thread.
inline constexpr char kNotificationsXml[] = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

class FakeNotifications {
 public:
  struct Shown {
    std::string app, title, body;
  };

  FakeNotifications() {
    std::promise<void> owned;
    auto done = owned.get_future();
    thread_ = std::thread([this, &owned] { Run(owned); });
    // Blocks until the bus has granted the name, so a Notify sent after construction finds this
    // service. It also makes context_ and loop_, set on the other thread, visible here for the
    // destructor.
    done.wait();
  }
  ~FakeNotifications() {
    // The loop thread owns the context, so the quit is queued there as a source and runs between
    // calls, not on this thread.
    g_main_context_invoke(
        context_,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }
  std::vector<Shown> shown() {
    std::lock_guard lock(mu_);
    return shown_;
  }

 private:
  void Run(std::promise<void>& owned) {
    context_ = g_main_context_new();
    // Must come before the registration and the name request: GLib delivers their callbacks to the
    // context that is the thread's default at that moment, and context_ is the one run below.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeNotifications::OnCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    guint id = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer d) {
          static_cast<std::promise<void>*>(d)->set_value();
        },
        nullptr, &owned, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(id);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, GDBusMethodInvocation* inv, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    const gchar *app = nullptr, *title = nullptr, *body = nullptr;
    // The & strings point into params and are copied by the push_back below. A null pointer skips
    // its value, so the replaced id, icon, actions, hints and timeout are dropped.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, nullptr, nullptr, &title, &body, nullptr,
                  nullptr, nullptr);
    guint32 id;
    {
      std::lock_guard lock(self->mu_);
      self->shown_.push_back({app, title, body});
      // The new size serves as the id: the first call gets 1, the second 2. A call meant to
      // replace an earlier notification is recorded as a further entry too.
      id = static_cast<guint32>(self->shown_.size());
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", id));
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::vector<Shown> shown_;
};

}  // namespace lunvar::test
