// The app-style browser window that shows the page on Windows: Microsoft
// Edge in app mode (no tabs, no address bar) with a profile folder of our
// own, so that the window is a process of ours to wait on; where Edge is not
// registered, the default browser.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lunvar::platform::shell {

// Edge's arguments for the page at `url` (with its access key) in an app
// window that keeps its profile in `profile`.
std::vector<std::string> AppWindowArguments(const std::string& url,
                                            const std::filesystem::path& profile);

// The command line that starts `program` with `arguments`: every part in
// double quotes, so that blanks in a folder name keep it one argument. None
// when a part holds a double quote or ends in a backslash (it would not read
// back as it is; a path or our address never does).
std::optional<std::wstring> QuotedCommandLine(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

// Edge by its registered path: the default value of
// SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\msedge.exe under
// HKEY_CURRENT_USER, then under HKEY_LOCAL_MACHINE. None when neither names
// an existing file.
std::optional<std::filesystem::path> FindEdge();

// The app window's profile folder: %LOCALAPPDATA%\LunvarDesk\window.
Result<std::filesystem::path> AppWindowProfile();

// The window the page is shown in, as the window shell drives it.
class Browser {
 public:
  virtual ~Browser() = default;
  // Shows the page at `url`.
  virtual void Open(const std::string& url) = 0;
  // The process to wait on while the window is open; nullptr when there is
  // none (not open, or opened in the default browser, which is not ours).
  virtual HANDLE Process() const = 0;
  // The process has ended: the user closed the window.
  virtual void Ended() = 0;
  // Closes the window, if it is open.
  virtual void Close() = 0;
  // Brings the open window to the front.
  virtual void Raise() = 0;
};

// Edge's app window when Edge is registered, else the default browser
// (ShellExecuteW). `closeGrace`: how long the window may take to close before
// its process is ended.
class AppWindow final : public Browser {
 public:
  explicit AppWindow(DWORD closeGraceMs = 3000) : closeGraceMs_(closeGraceMs) {}
  ~AppWindow() override;
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  void Open(const std::string& url) override;
  HANDLE Process() const override { return process_; }
  void Ended() override;
  void Close() override;
  void Raise() override;

  // The id of the window's process; 0 when none.
  DWORD processId() const { return processId_; }

 private:
  DWORD closeGraceMs_;
  HANDLE process_ = nullptr;
  DWORD processId_ = 0;
};

}  // namespace lunvar::platform::shell
