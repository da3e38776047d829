// The window shell of Windows in this version: the page is served by the
// local web server (loopback, with its access key) and shown in a Browser
// window. The window's life drives the hooks as the desktop window's does:
// the user closing it is a close request (kept running in the tray when the
// application says so), showing opens it again, a second launch's knock
// brings it back, and a quit request that is granted closes it for good.
#pragma once

#include <chrono>
#include <functional>

#include "common/result.hpp"
#include "platform/shell/app_window_windows.hpp"
#include "platform/shell/window.hpp"

namespace lunvar::platform::shell {

// Waits at most the given time for a later launch to knock; true when one did.
using KnockWait = std::function<bool(std::chrono::milliseconds)>;

// Runs the window side until the window has closed for good: Startup on a
// thread of its own once the page is served, the page opened in `browser`,
// then the window's events; Shutdown once at the end. An error when the page
// cannot be served (Shutdown has run then too). `knocks` may be empty.
Status RunBrowserShell(WindowHooks& hooks, Browser& browser, KnockWait knocks);

}  // namespace lunvar::platform::shell
