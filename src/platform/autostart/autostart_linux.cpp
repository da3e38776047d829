// Linux backend of autostart: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/LunvarDesk.desktop (default ~/.config), which the
// desktop session runs at logon.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/autostart/autostart.hpp"
#include "platform/autostart/desktop_entry.hpp"
#include "platform/files/files.hpp"
#include "platform/program/program.hpp"

namespace lunvar::platform::autostart {
namespace fs = std::filesystem;
namespace files = lunvar::platform::files;

namespace {

constexpr char kPrefix[] = "无法设置开机启动: ";
constexpr char kFileName[] = "LunvarDesk.desktop";

Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

// The user's configuration folder, by the one rule of platform::files.
Result<fs::path> ConfigHome() {
  auto home = files::UserFolder(files::Folder::Configuration);
  if (!home) return Error::Wrap(kPrefix, home.error());
  return *home;
}

// The core program (the entry starts it, also when the window program runs).
Result<std::string> ExecutablePath() {
  auto exe = program::ProgramPath();
  if (!exe) return exe.error();
  return exe->string();
}

}  // namespace

std::string QuoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string EscapeValue(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string DesktopEntry(std::string_view exe, std::string_view configPath) {
  std::string exec = QuoteExecArg(exe) + " --config " + QuoteExecArg(configPath);
  std::string text = "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=Lunvar客户端\n";
  text += "Exec=" + EscapeValue(exec) + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

Status Set(bool enabled, const std::string& configPath) {
  auto home = ConfigHome();
  if (!home) return home.error();
  const fs::path dir = *home / "autostart";
  const fs::path file = dir / kFileName;

  if (!enabled) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return SystemError(errno);
    return {};
  }

  auto exe = ExecutablePath();
  if (!exe) return exe.error();
  // The session starts the entry from the home folder, not from where this
  // program was started: a relative path is written as the absolute one.
  std::string config = configPath;
  if (!config.empty() && config.front() != '/') {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return Error::Wrap(kPrefix, SystemError(ec.value()));
    config = (cwd / configPath).string();
  }
  // A desktop entry is UTF-8 text; a path that is not cannot be written into it.
  if (!ValidUTF8(*exe) || !ValidUTF8(config))
    return Error::Wrap(kPrefix, Error("路径不是有效的 UTF-8 文本"));
  if (Status s = files::MakeFolders(dir); !s) return Error::Wrap(kPrefix, s.error());
  // Through a temporary file and a rename: the session never sees half an entry.
  if (Status s = files::ReplaceFile(file, DesktopEntry(*exe, config), files::Access::Public); !s)
    return Error::Wrap(kPrefix, s.error());
  return {};
}

}  // namespace lunvar::platform::autostart
