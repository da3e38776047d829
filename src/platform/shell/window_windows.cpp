// Windows backend of the main window, in this version: the page over the
// local web server in an app-style browser window (browser_shell_windows.hpp,
// app_window_windows.hpp), with single instance per user.
//
// Threads: the thread that calls RunWindowWith runs the window's event loop
// (the browser process ending, and the shell operations posted to it from
// any thread). Startup runs on a thread of its own, second launches are
// waited for on another; calls from the page come through the web server.
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "common/build_settings.hpp"
#include "platform/files/utf16.hpp"
#include "platform/instance/instance.hpp"
#include "platform/shell/browser_shell_windows.hpp"
#include "platform/web/web_shell.hpp"

namespace lunvar::platform::shell {

namespace json = boost::json;

namespace {

constexpr auto kKnockPoll = std::chrono::milliseconds(250);
constexpr auto kNotifyTimeout = std::chrono::seconds(5);

void Report(const std::string& text) {
  std::fprintf(stderr, "lunvar-desk: window: %s\n", text.c_str());
}

template <class F>
void Guard(const char* where, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    Report(std::string(where) + ": " + e.what());
  } catch (...) {
    Report(std::string(where) + ": unknown error");
  }
}

// The hooks as what the web server serves the page.
class HooksPage final : public web::PageBackend {
 public:
  explicit HooksPage(WindowHooks& hooks) : hooks_(hooks) {}
  void CallAsync(std::string method, json::array args,
                 std::function<void(Result<json::value>)> done) override {
    hooks_.Call(std::move(method), std::move(args), std::move(done));
  }
  std::string ExportConfigText() override { return hooks_.ExportConfigText(); }
  Result<config::Config> ImportConfigData(const std::string& data) override {
    return hooks_.ImportConfigData(data);
  }
  Timings timings() const override { return hooks_.timings(); }

 private:
  WindowHooks& hooks_;
};

enum class Event { Show, Hide, Quit, Knock, Terminate };

// The shell context the application addresses: window operations become
// events of the loop; events and file transfers go through the web server.
class BrowserShell final : public desktop::Shell {
 public:
  BrowserShell() : wake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~BrowserShell() override { ::CloseHandle(wake_); }

  void Attach(web::WebService* web) { web_ = web; }

  void Post(Event e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    ::SetEvent(wake_);
  }
  std::deque<Event> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  HANDLE wake() const { return wake_; }

  // Shell
  void Show() override { Post(Event::Show); }
  void Hide() override { Post(Event::Hide); }
  void Restore() override { Post(Event::Show); }
  void RequestQuit() override { Post(Event::Quit); }
  void Emit(const std::string& event, json::array args) override {
    web_->shell().Emit(event, std::move(args));
  }
  Result<std::string> SaveFileDialog(const desktop::FileDialog& d) override {
    return web_->shell().SaveFileDialog(d);
  }
  Result<std::string> OpenFileDialog(const desktop::FileDialog& d) override {
    return web_->shell().OpenFileDialog(d);
  }
  Status SetClipboard(const std::string& text) override { return web_->shell().SetClipboard(text); }
  // Only web addresses go to the default browser.
  void OpenURL(const std::string& url) override {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    const std::wstring wide = files::Widen(url);
    ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  }

 private:
  HANDLE wake_;
  web::WebService* web_ = nullptr;
  std::mutex mu_;
  std::deque<Event> events_;
};

// Ctrl+C, Ctrl+Break or the console closing end the program as a quit
// from the tray would.
std::atomic<BrowserShell*> consoleTarget{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD) {
  if (BrowserShell* shell = consoleTarget.load()) {
    shell->Post(Event::Terminate);
    return TRUE;
  }
  return FALSE;
}

// The window's events until it has closed for good.
void Loop(WindowHooks& hooks, Browser& browser, BrowserShell& shell, const std::string& url) {
  for (;;) {
    HANDLE handles[2] = {shell.wake(), browser.Process()};
    const DWORD count = handles[1] ? 2 : 1;
    const DWORD woke = ::WaitForMultipleObjects(count, handles, FALSE, INFINITE);
    if (woke == WAIT_OBJECT_0 + 1) {
      // The user closed the window: the close check decides whether the
      // program goes on without it.
      browser.Ended();
      bool keep = false;
      Guard("before close", [&] { keep = hooks.BeforeClose(); });
      if (!keep) return;
      continue;
    }
    if (woke != WAIT_OBJECT_0) {
      Report("window loop failure: error " + std::to_string(::GetLastError()));
      return;
    }
    for (Event e : shell.Take()) {
      switch (e) {
        case Event::Show: browser.Open(url); break;
        case Event::Hide: browser.Close(); break;
        case Event::Quit: {
          bool keep = false;
          Guard("before close", [&] { keep = hooks.BeforeClose(); });
          if (!keep) return;
          break;
        }
        case Event::Knock: Guard("second launch", [&] { hooks.SecondLaunch(); }); break;
        case Event::Terminate: return;
      }
    }
  }
}

// A console made for this process alone (started from Explorer) has nothing
// to show in desktop mode: it goes. One shared with a command prompt stays.
void ReleaseOwnConsole() {
  DWORD processes[2];
  if (::GetConsoleWindow() != nullptr && ::GetConsoleProcessList(processes, 2) == 1)
    ::FreeConsole();
}

}  // namespace

Status RunBrowserShell(WindowHooks& hooks, Browser& browser, KnockWait knocks) {
  HooksPage page(hooks);
  BrowserShell shell;
  auto web = web::StartWebService(page, {}, [&shell] { shell.RequestQuit(); });
  if (!web) {
    Guard("shutdown", [&] { hooks.Shutdown(); });
    return web.error();
  }
  shell.Attach(web->get());
  consoleTarget = &shell;
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  std::thread startup([&] { Guard("startup", [&] { hooks.Startup(&shell); }); });
  std::atomic<bool> stop{false};
  std::thread knocking;
  if (knocks) {
    knocking = std::thread([&] {
      while (!stop) {
        bool knocked = false;
        Guard("second launch", [&] { knocked = knocks(kKnockPoll); });
        if (knocked) shell.Post(Event::Knock);
      }
    });
  }

  const std::string url = (*web)->URL();
  browser.Open(url);
  Loop(hooks, browser, shell, url);

  // Every way out: the window is gone, startup has returned, the page is no
  // longer served, and shutdown runs once.
  browser.Close();
  stop = true;
  if (knocking.joinable()) knocking.join();
  if (startup.joinable()) startup.join();
  (*web)->Stop();
  Guard("shutdown", [&] { hooks.Shutdown(); });
  ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  consoleTarget = nullptr;
  return {};
}

// The browser window needs no display of this process's own.
bool PrepareDisplay() { return true; }

Status RunWindowWith(WindowHooks& hooks, WindowOptions options) {
  const std::string id =
      options.instanceId.empty() ? std::string(build::InstanceID) : options.instanceId;
  // The directory is the Linux lock's; the Windows lock is named per user.
  auto dir = instance::RuntimeDir();
  auto lock = instance::Lock::Acquire(dir ? *dir : std::filesystem::path(), id);
  KnockWait knocks;
  if (!lock) {
    Report("single instance lock failed: " + lock.error().text());
  } else if (!(*lock)->primary()) {
    if (auto st = (*lock)->Notify(kNotifyTimeout); !st)
      Report("the running instance did not answer: " + st.error().text());
    Guard("shutdown", [&] { hooks.Shutdown(); });
    return {};
  } else {
    knocks = [held = lock->get()](std::chrono::milliseconds timeout) {
      return held->WaitForKnock(timeout);
    };
  }
  ReleaseOwnConsole();
  AppWindow window;
  return RunBrowserShell(hooks, window, std::move(knocks));
}

}  // namespace lunvar::platform::shell
