// Threads for tasks that end on their own: each task runs on a thread of its
// own, and a thread whose task has ended is joined at the next Spawn (or by
// JoinAll), so finished tasks never pile up as unjoined threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lunvar {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { JoinAll(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a new thread at once.
  void Spawn(std::function<void()> task);
  // Waits for every task to end. A task that calls JoinAll from its own
  // thread is not waited for: its thread is detached and ends by itself.
  void JoinAll();
  // Threads not yet joined: running tasks, plus ended ones not yet reaped.
  std::size_t Held();

 private:
  struct Slot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>>
        ended;  // the task has returned; only the thread's exit is left
  };
  void ReapLocked();

  std::mutex mu_;
  std::list<Slot> slots_;
  std::vector<std::thread> reaped_;  // joined outside the lock
};

}  // namespace lunvar
