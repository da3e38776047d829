#include "common/task_group.hpp"

namespace lunvar {

void TaskGroup::Spawn(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    ReapLocked();
    done.swap(reaped_);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // The thread touches only its own flag after the task, never the group,
    // so a detached thread may outlive it.
    slots_.push_back({std::thread([ended, task = std::move(task)]() mutable {
                        task();
                        task = nullptr;  // what the task holds goes before the end is reported
                        ended->store(true);
                      }),
                      ended});
  }
  for (auto& t : done) t.join();
}

void TaskGroup::ReapLocked() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    // A thread JoinAll has taken is not joinable here; JoinAll removes its slot.
    if (it->ended->load() && it->thread.joinable()) {
      reaped_.push_back(std::move(it->thread));
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::JoinAll() {
  for (;;) {
    std::vector<std::thread> threads;
    std::vector<std::list<Slot>::iterator> taken;
    {
      std::lock_guard lock(mu_);
      threads.swap(reaped_);
      for (auto it = slots_.begin(); it != slots_.end();) {
        if (it->thread.joinable() && it->thread.get_id() == std::this_thread::get_id()) {
          it->thread.detach();
          it = slots_.erase(it);
          continue;
        }
        if (it->thread.joinable()) {
          threads.push_back(std::move(it->thread));
          taken.push_back(it);
        }
        ++it;
      }
      if (threads.empty()) return;
    }
    for (auto& t : threads) t.join();
    std::lock_guard lock(mu_);
    for (auto it : taken) slots_.erase(it);
  }
}

std::size_t TaskGroup::Held() {
  std::lock_guard lock(mu_);
  return slots_.size() + reaped_.size();
}

}  // namespace lunvar
