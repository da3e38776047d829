// The window shell as the application sees it: the operations addressed
// through the shell context. The GTK window, the headless web server and the
// tests' fake each implement it.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lunvar::desktop {

struct FileFilter {
  std::string name;     // display name, e.g. "文本文件"
  std::string pattern;  // e.g. "*.txt" or "*.json;*.yml"
};

struct FileDialog {
  std::string title;
  std::string defaultName;  // save dialogs only
  std::vector<FileFilter> filters;
};

class Shell {
 public:
  virtual ~Shell() = default;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Restore() = 0;  // from minimised
  // A close that goes through the application's close check.
  virtual void RequestQuit() = 0;
  // Sends a named event with its arguments to the interface. Any thread.
  virtual void Emit(const std::string& event, boost::json::array args) = 0;
  // The chosen path, "" when the user cancelled. Blocking; never on the UI thread.
  virtual Result<std::string> SaveFileDialog(const FileDialog& dialog) = 0;
  virtual Result<std::string> OpenFileDialog(const FileDialog& dialog) = 0;
  virtual Status SetClipboard(const std::string& text) = 0;
  virtual void OpenURL(const std::string& url) = 0;
};

}  // namespace lunvar::desktop
