#include "platform/shell/gtk_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace lunvar::platform::gtkthread {

namespace {

struct State {
  std::mutex mu;
  bool attached = false;
  std::thread::id owner;
  std::deque<std::function<void()>> queue;
  guint source = 0;  // the idle source that drains the queue, when scheduled
};

State& state() {
  static State s;  // never destroyed before the work it holds
  return s;
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lunvar: error on the GTK thread: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "lunvar: unknown error on the GTK thread\n");
  }
}

gboolean Drain(gpointer) {
  State& s = state();
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(s.mu);
    s.source = 0;
    if (!s.attached) return G_SOURCE_REMOVE;
    work.swap(s.queue);
  }
  // Each piece of work is destroyed right after it ran, so whoever waits on
  // it wakes without waiting for the rest of the batch.
  while (!work.empty()) {
    std::function<void()> fn = std::move(work.front());
    work.pop_front();
    RunGuarded(fn);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void Attach() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.attached = true;
  s.owner = std::this_thread::get_id();
}

void Detach() {
  State& s = state();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(s.mu);
    s.attached = false;
    dropped.swap(s.queue);
    if (s.source != 0) {
      g_source_remove(s.source);
      s.source = 0;
    }
  }
  dropped.clear();  // outside the lock: destructors may wake waiters
}

bool OnGtkThread() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.owner == std::this_thread::get_id();
}

bool Attached() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.attached;
}

bool Post(std::function<void()> fn) {
  State& s = state();
  std::unique_lock lock(s.mu);
  if (!s.attached) {
    lock.unlock();
    fn = nullptr;  // dropped outside the lock
    return false;
  }
  s.queue.push_back(std::move(fn));
  if (s.source == 0) s.source = g_idle_add(Drain, nullptr);
  return true;
}

bool Invoke(std::function<void()> fn) {
  if (OnGtkThread()) {
    RunGuarded(fn);
    return true;
  }
  return Post(std::move(fn));
}

bool RunAndWait(const std::function<void()>& fn) {
  if (OnGtkThread()) {
    RunGuarded(fn);
    return true;
  }
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
  };
  // Marks the wait finished when the posted work runs or is dropped.
  struct Done {
    std::shared_ptr<Wait> wait;
    bool ran = false;
    ~Done() {
      std::lock_guard lock(wait->mu);
      wait->finished = true;
      wait->ran = ran;
      wait->cv.notify_all();
    }
  };
  auto wait = std::make_shared<Wait>();
  auto done = std::make_shared<Done>();
  done->wait = wait;
  bool posted = Post([&fn, done] {
    RunGuarded(fn);
    done->ran = true;
  });
  done.reset();
  if (!posted) return false;
  std::unique_lock lock(wait->mu);
  wait->cv.wait(lock, [&] { return wait->finished; });
  return wait->ran;
}

}  // namespace lunvar::platform::gtkthread
