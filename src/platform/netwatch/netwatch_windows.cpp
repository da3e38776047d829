// Network changes on Windows: the system calls back when a unicast address
// is added or changes (a cable plugged in, Wi-Fi joined, a VPN up). The
// callback runs on a system thread and only sets an event; the watcher's own
// thread turns each burst of them into one call of `changed`.
// <winsock2.h> before the headers that build on it.
#include <winsock2.h>

#include <ws2ipdef.h>
// clang-format off
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <thread>

#include "platform/netwatch/netwatch.hpp"

namespace lunvar::platform::netwatch {
namespace {

// Changes closer together than this are one burst.
constexpr DWORD kBurstMs = 200;

class AddressWatcher : public Watcher {
 public:
  explicit AddressWatcher(std::function<void()> changed) : changed_(std::move(changed)) {}

  bool Begin() {
    wake_ = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stop_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (wake_ == nullptr || stop_ == nullptr) return false;
    if (::NotifyUnicastIpAddressChange(AF_UNSPEC, &OnAddress, this, FALSE, &notification_) !=
        NO_ERROR) {
      notification_ = nullptr;
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  ~AddressWatcher() override {
    // Returns once no callback runs any more.
    if (notification_ != nullptr) ::CancelMibChangeNotify2(notification_);
    if (stop_ != nullptr) ::SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    if (wake_ != nullptr) ::CloseHandle(wake_);
    if (stop_ != nullptr) ::CloseHandle(stop_);
  }

 private:
  static void WINAPI OnAddress(void* context, PMIB_UNICASTIPADDRESS_ROW,
                               MIB_NOTIFICATION_TYPE type) {
    if (type == MibAddInstance || type == MibParameterNotification) {
      ::SetEvent(static_cast<AddressWatcher*>(context)->wake_);
    }
  }

  void Run() {
    HANDLE events[2] = {stop_, wake_};
    while (::WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
      DWORD waited = WAIT_OBJECT_0 + 1;
      while (waited == WAIT_OBJECT_0 + 1)
        waited = ::WaitForMultipleObjects(2, events, FALSE, kBurstMs);
      if (waited != WAIT_TIMEOUT) return;  // stopped, or the wait failed
      changed_();
    }
  }

  std::function<void()> changed_;
  HANDLE wake_ = nullptr;
  HANDLE stop_ = nullptr;
  HANDLE notification_ = nullptr;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Watcher> Start(std::function<void()> changed) {
  auto watcher = std::make_unique<AddressWatcher>(std::move(changed));
  if (!watcher->Begin()) return nullptr;
  return watcher;
}

}  // namespace lunvar::platform::netwatch
