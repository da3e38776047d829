// Windows backend of the notifications: balloons of the tray icon. Without
// a tray icon nothing is shown, and the first miss is reported.
#include <atomic>

#include "platform/notify/notify.hpp"
#include "platform/tray/balloon_windows.hpp"

namespace lunvar::platform::notify {

namespace {

constexpr char kNoTray[] = "系统托盘图标未就绪，无法显示通知";

class BalloonNotifier final : public Notifier {
 public:
  explicit BalloonNotifier(std::function<void(const std::string&)> unavailable)
      : unavailable_(std::move(unavailable)) {}

  void Send(const std::string& title, const std::string& body) override {
    if (tray::ShowBalloon(title, body)) return;
    if (!reported_.exchange(true) && unavailable_) unavailable_(kNoTray);
  }

 private:
  std::function<void(const std::string&)> unavailable_;
  std::atomic<bool> reported_{false};
};

}  // namespace

std::unique_ptr<Notifier> Start(std::function<void(const std::string&)> unavailable) {
  return std::make_unique<BalloonNotifier>(std::move(unavailable));
}

}  // namespace lunvar::platform::notify
