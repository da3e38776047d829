// A Shell that records what the application asks of the window.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/shell.hpp"

namespace lunvar::desktop::fake {

// Three separate logs are kept under one mutex: plain actions as text, events with their
// arguments, and dialog requests. Calls may come from other threads while a test waits in WaitFor.
class FakeShell : public Shell {
 public:
  void Show() override { Record("show"); }
  void Hide() override { Record("hide"); }
  void Restore() override { Record("restore"); }
  void RequestQuit() override { Record("quit"); }
  void Emit(const std::string& event, boost::json::array args) override {
    std::lock_guard lock(mu);
    events.emplace_back(event, std::move(args));
    cv.notify_all();
  }
  Result<std::string> SaveFileDialog(const FileDialog& d) override {
    std::lock_guard lock(mu);
    dialogs.push_back(d);
    return chosen;
  }
  // Open and save requests share the dialogs list and the same prepared answer.
  Result<std::string> OpenFileDialog(const FileDialog& d) override { return SaveFileDialog(d); }
  Status SetClipboard(const std::string& text) override {
    Record("clipboard:" + text);
    return {};
  }
  void OpenURL(const std::string& url) override { Record("open:" + url); }

  std::vector<std::string> Actions() {
    std::lock_guard lock(mu);
    return actions;
  }
  size_t Count(const std::string& event) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& [name, args] : events) n += name == event;
    return n;
  }
  // Counts over the whole log at every wake-up, so events emitted before the call count too. Gives
  // false if fewer than n have arrived after ten seconds.
  bool WaitFor(const std::string& event, size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] {
      size_t c = 0;
      for (auto& [name, args] : events) c += name == event;
      return c >= n;
    });
  }

  // The fields are public; code that touches them directly while another thread may call the shell
  // has to hold this mutex.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> actions;
  std::vector<std::pair<std::string, boost::json::array>> events;
  std::vector<FileDialog> dialogs;
  Result<std::string> chosen = std::string();  // what the dialogs answer

 private:
  // Takes the mutex itself, so it must not be called with the mutex held: std::mutex is not
  // recursive.
  void Record(std::string a) {
    std::lock_guard lock(mu);
    actions.push_back(std::move(a));
  }
};

}  // namespace lunvar::desktop::fake
