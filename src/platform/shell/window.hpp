// The main window: a frameless GTK window with a WebKitGTK web view showing
// the embedded interface, the page's bridge to the core, single instance per
// user, and the shell operations the application addresses (desktop::Shell).
// On Windows the page is served on loopback and shown in an app-style browser
// window (window_windows.cpp) behind the same interface.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "common/timings.hpp"
#include "config/config.hpp"
#include "desktop/assets.hpp"
#include "desktop/shell.hpp"

namespace lunvar::platform::shell {

// What the window needs from the application.
class WindowHooks {
 public:
  virtual ~WindowHooks() = default;
  // Once, on a thread of its own, when the window is up.
  virtual void Startup(desktop::Shell* shell) = 0;
  // A close was asked for (the window's own close, the page's close button or
  // Shell::RequestQuit): true keeps the program running with the window
  // hidden, false lets the window close. Called on the thread that asked.
  virtual bool BeforeClose() = 0;
  // Once, after the window has closed (also when it never opened).
  virtual void Shutdown() = 0;
  // The program was started again while this instance runs (GTK thread).
  virtual void SecondLaunch() = 0;
  // A call from the page. Must not block: run it elsewhere and hand the
  // outcome to `done` on any thread.
  virtual void Call(std::string method, boost::json::array args,
                    std::function<void(Result<boost::json::value>)> done) = 0;

  // For a page served over the local web server (the browser window): its
  // file transfers instead of file dialogs, and the server's durations.
  virtual std::string ExportConfigText() { return {}; }
  virtual Result<config::Config> ImportConfigData(const std::string&) {
    return Error("此窗口不能导入配置");
  }
  virtual Timings timings() const { return {}; }
};

struct WindowOptions {
  // The reverse-domain identifier of the single-instance lock; empty takes
  // the build setting.
  std::string instanceId;
  // Where the page's files come from; empty takes the embedded interface.
  std::function<const desktop::Asset*(std::string_view path)> findAsset;
};

// Opens the display for the window. Call it before the program starts any
// thread: on Linux it sets environment variables (GTK's start some for a
// while, the web process's script options for good), which is only safe
// while nothing else can read the environment.
// False without a display (RunWindowWith then reports it). Later calls, and
// RunWindowWith, answer as the first call did without starting again.
bool PrepareDisplay();

// Runs the window until it has closed: the whole life of the program's
// desktop side. A second launch hands over to the running instance and
// returns at once without error. Returns an error when the window cannot be
// opened (for instance without a display); Shutdown has run by then too.
Status RunWindowWith(WindowHooks& hooks, WindowOptions options = {});

// The same for an application object with the hooks as members:
//   startup(Shell*), beforeClose(), shutdown(), secondLaunch(),
//   CallAsync(method, args, done)  (desktop::App has them).
template <class AppT>
Status RunWindow(AppT& app, WindowOptions options = {}) {
  class Adapter final : public WindowHooks {
   public:
    explicit Adapter(AppT& a) : app_(a) {}
    void Startup(desktop::Shell* shell) override { app_.startup(shell); }
    bool BeforeClose() override { return app_.beforeClose(); }
    void Shutdown() override { app_.shutdown(); }
    void SecondLaunch() override { app_.secondLaunch(); }
    void Call(std::string method, boost::json::array args,
              std::function<void(Result<boost::json::value>)> done) override {
      app_.CallAsync(std::move(method), std::move(args), std::move(done));
    }
    std::string ExportConfigText() override { return app_.ExportConfigText(); }
    Result<config::Config> ImportConfigData(const std::string& data) override {
      return app_.ImportConfigData(data);
    }
    Timings timings() const override { return app_.timings(); }

   private:
    AppT& app_;
  };
  Adapter adapter(app);
  return RunWindowWith(adapter, std::move(options));
}

}  // namespace lunvar::platform::shell
