// Linux: route and address announcements from rtnetlink, and the login
// manager's PrepareForSleep(false) on the system bus, both served by one
// GLib main loop on a thread of its own.
#include "platform/netwatch/netwatch.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace lunvar::platform::netwatch {
namespace {

int OpenRouteSocket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the messages waiting on `fd` announce a new address or route.
bool ReadAnnouncements(int fd) {
  bool appeared = false;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // drained (EAGAIN) or an error: wait for the next burst
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      appeared = appeared || h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_NEWROUTE;
    }
  }
  return appeared;
}

class LinuxWatcher final : public Watcher {
 public:
  explicit LinuxWatcher(std::function<void()> changed)
      : changed_(std::move(changed)), context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)) {}

  bool Begin() {
    routes_ = OpenRouteSocket();
    if (routes_ >= 0) {
      GSource* source = g_unix_fd_source_new(routes_, G_IO_IN);
      // GLib calls a unix fd source's callback with the fd and condition.
      GUnixFDSourceFunc ready = +[](gint fd, GIOCondition, gpointer self) -> gboolean {
        if (ReadAnnouncements(fd)) static_cast<LinuxWatcher*>(self)->Notify();
        return G_SOURCE_CONTINUE;
      };
      g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)),
                            this, nullptr);
      g_source_attach(source, context_);
      g_source_unref(source);
    }
    thread_ = std::thread([this] { Serve(); });
    // GLib makes the bus's threads and wake-up pipes while connecting and
    // aborts when it cannot; waiting here keeps that at start-up, before the
    // program serves anything that could use up its descriptors.
    busTried_.get_future().wait_for(std::chrono::seconds(2));
    return true;
  }

  ~LinuxWatcher() override {
    g_cancellable_cancel(cancel_);
    // Quit from inside the loop: a quit before the loop runs would be lost.
    GSource* stop = g_idle_source_new();
    g_source_set_callback(
        stop,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(stop, context_);
    g_source_unref(stop);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    g_object_unref(cancel_);
    if (routes_ >= 0) ::close(routes_);
  }

 private:
  // No exception crosses back into GLib.
  void Notify() noexcept {
    try {
      changed_();
    } catch (...) {
    }
  }

  void Serve() {
    g_main_context_push_thread_default(context_);
    // The system bus is optional (containers and minimal systems lack it),
    // and asked for without blocking, so that stopping never waits for it.
    g_bus_get(G_BUS_TYPE_SYSTEM, cancel_,
              +[](GObject*, GAsyncResult* result, gpointer self) {
                auto* watcher = static_cast<LinuxWatcher*>(self);
                GDBusConnection* bus = g_bus_get_finish(result, nullptr);
                if (bus != nullptr) watcher->Subscribe(bus);
                watcher->busTried_.set_value();
              },
              this);
    g_main_loop_run(loop_);
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, subscription_);
      g_object_unref(bus_);
    }
    g_main_context_pop_thread_default(context_);
  }

  void Subscribe(GDBusConnection* bus) {
    bus_ = bus;
    subscription_ = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
        "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
            GVariant* parameters, gpointer self) {
          gboolean sleeping = TRUE;
          if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
            g_variant_get(parameters, "(b)", &sleeping);
          }
          if (!sleeping) static_cast<LinuxWatcher*>(self)->Notify();  // resumed
        },
        this, nullptr);
  }

  std::function<void()> changed_;
  GMainContext* context_;
  GMainLoop* loop_;
  GCancellable* cancel_ = g_cancellable_new();
  GDBusConnection* bus_ = nullptr;  // on the watcher's thread only
  guint subscription_ = 0;
  std::promise<void> busTried_;  // set once the system bus was asked for
  int routes_ = -1;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> Start(std::function<void()> changed) {
  auto watcher = std::make_unique<LinuxWatcher>(std::move(changed));
  if (!watcher->Begin()) return nullptr;
  return watcher;
}

}  // namespace lunvar::platform::netwatch
