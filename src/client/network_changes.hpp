// Fans the machine's network changes and resumes from sleep out to the
// runners, which then retry at once instead of waiting out their back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace lunvar::client {

class NetworkChanges : public std::enable_shared_from_this<NetworkChanges> {
 public:
  using Listener = std::function<void()>;

  // Calls `listener` on every Signal until the returned handle is dropped. A
  // Signal already running may still call it once after that.
  [[nodiscard]] std::shared_ptr<void> Subscribe(Listener listener) {
    std::lock_guard lock(mu_);
    const uint64_t id = next_++;
    listeners_.emplace(id, std::move(listener));
    std::weak_ptr<NetworkChanges> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->listeners_.erase(id);
      }
    });
  }

  // From any thread. Listeners run on the calling thread and must be quick.
  void Signal() {
    std::vector<Listener> copy;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, listener] : listeners_) copy.push_back(listener);
    }
    for (const auto& listener : copy) listener();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, Listener> listeners_;
  uint64_t next_ = 0;
};

}  // namespace lunvar::client
