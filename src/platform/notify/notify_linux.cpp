// Linux backend of the notifications: org.freedesktop.Notifications on the
// session bus, through GDBus. Notifications are sent one after another by a
// thread of the notifier's own, so that a slow or missing service never holds
// up the caller.
#include <gio/gio.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/notify/notify.hpp"

namespace lunvar::platform::notify {

namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kAppName[] = "Lunvar";
constexpr int kCallTimeoutMs = 5000;

class DBusNotifier final : public Notifier {
 public:
  explicit DBusNotifier(std::function<void(const std::string&)> unavailable)
      : unavailable_(std::move(unavailable)), thread_([this] { Run(); }) {}

  // Abandons a call in flight, so that a hanging service never holds up the exit.
  ~DBusNotifier() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    g_cancellable_cancel(cancel_);
    cv_.notify_all();
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_object_unref(cancel_);
  }

  void Send(const std::string& title, const std::string& body) override {
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(title, body);
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    for (;;) {
      std::pair<std::string, std::string> next;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      Show(next.first, next.second);
    }
  }

  void Show(const std::string& title, const std::string& body) {
    GError* error = nullptr;
    if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, cancel_, &error);
    if (!bus_) return Failed(error);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, kService, kPath, kService, "Notify",
        g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", title.c_str(), body.c_str(), &actions,
                      &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, cancel_, &error);
    if (!reply) return Failed(error);
    g_variant_unref(reply);
  }

  void Failed(GError* error) {
    const std::string reason = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    if (reported_ || g_cancellable_is_cancelled(cancel_)) return;
    reported_ = true;
    if (unavailable_) unavailable_(reason);
  }

  std::function<void(const std::string&)> unavailable_;
  GCancellable* cancel_ = g_cancellable_new();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  bool stopping_ = false;
  // Notifier thread only.
  GDBusConnection* bus_ = nullptr;
  bool reported_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace

std::unique_ptr<Notifier> Start(std::function<void(const std::string&)> unavailable) {
  return std::make_unique<DBusNotifier>(std::move(unavailable));
}

}  // namespace lunvar::platform::notify
