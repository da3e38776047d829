// What the tray backends share: the menu's texts, the "systray error:"
// reports, and the menu task, which waits for clicks and runs the show and
// quit actions off the thread that draws the icon.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/cancel.hpp"

namespace lunvar::platform::tray {

inline constexpr char kTooltip[] = "Lunvar · 内网穿透客户端";
inline constexpr char kOpenTitle[] = "打开Lunvar";
inline constexpr char kOpenTooltip[] = "显示主窗口";
inline constexpr char kQuitTitle[] = "退出";
inline constexpr char kQuitTooltip[] = "关闭全部连接并退出";
inline constexpr char kInitialState[] = "状态：未连接";

// "systray error: <what>: <detail>" on the diagnostic output.
inline void LogError(const char* what, const std::string& detail) {
  std::fprintf(stderr, "systray error: %s: %s\n", what, detail.c_str());
}

// Runs `body`; what it throws is reported, never passed on.
template <class F>
void Guard(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    LogError(where, e.what());
  } catch (...) {
    LogError(where, "unknown error");
  }
}

enum class Click { None, Open, Quit };

// Clicks handed to the menu task. Like a queue without capacity: a click
// while the task is busy running an action is dropped.
class MenuClicks {
 public:
  MenuClicks(std::function<void()> show, std::function<void()> quit)
      : show_(std::move(show)), quit_(std::move(quit)) {}

  // Any thread.
  void Deliver(Click click) {
    std::lock_guard lock(mu_);
    if (!waiting_ || pending_ != Click::None) return;
    pending_ = click;
    cv_.notify_all();
  }
  // Ends the task (after the action it runs, if any).
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    cv_.notify_all();
  }
  // The menu task: "打开Lunvar" runs the show action and waits again;
  // "退出" runs the quit action and ends.
  void Run() {
    for (;;) {
      Click click;
      {
        std::unique_lock lock(mu_);
        waiting_ = true;
        cv_.wait(lock, [&] { return cancelled_ || pending_ != Click::None; });
        waiting_ = false;
        if (cancelled_) return;
        click = std::exchange(pending_, Click::None);
      }
      if (click == Click::Quit) {
        Guard("quit", [&] { quit_(); });
        return;
      }
      Guard("show", [&] { show_(); });
    }
  }

 private:
  std::function<void()> show_;
  std::function<void()> quit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool cancelled_ = false;
  Click pending_ = Click::None;
};

// Waits for `t` to end; from `t` itself (a Close from within an action) it is
// let go instead, and ends by itself.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

// The menu task on a thread of its own, until `token` is cancelled or "退出".
class MenuThread {
 public:
  ~MenuThread() { Join(); }
  void Start(const CancelToken& token, std::shared_ptr<MenuClicks> clicks) {
    cancelled_ = token.OnCancel([clicks] { clicks->Cancel(); });
    thread_ = std::thread([clicks] { clicks->Run(); });
  }
  void Join() { JoinOrDetach(thread_); }

 private:
  CancelRegistration cancelled_;
  std::thread thread_;
};

}  // namespace lunvar::platform::tray
