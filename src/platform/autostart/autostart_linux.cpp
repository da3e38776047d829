// Linux backend of autostart: the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/LunvarDesk.desktop (default ~/.config), which the
// desktop session runs at logon.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/autostart/autostart.hpp"
#include "platform/autostart/desktop_entry.hpp"

namespace lunvar::platform::autostart {
namespace fs = std::filesystem;

namespace {

constexpr char kPrefix[] = "无法设置开机启动: ";
constexpr char kFileName[] = "LunvarDesk.desktop";

Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

Error Wrapped(int err) {
  return Error::Wrap(kPrefix, SystemError(err));
}

// Owns a file descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
Result<fs::path> ConfigHome() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return fs::path(xdg);
  const char* home = std::getenv("HOME");
  std::string h = home ? home : "";
  if (h.empty()) {
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  if (h.empty()) return Error::Wrap(kPrefix, Error("HOME is not set"));
  return fs::path(h) / ".config";
}

// Creates the folder and its missing parents (mode 0700, as XDG asks for
// folders it creates).
int MakeDirs(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (int err = MakeDirs(dir.parent_path())) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return SystemError(errno);
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Writes the file through a temporary file in the same folder and a rename,
// so the session never sees half an entry.
int WriteAtomically(const fs::path& target, const std::string& text) {
  std::string tmpl = target.string() + ".XXXXXX";
  int raw = ::mkstemp(tmpl.data());
  if (raw < 0) return errno;
  Fd fd(raw);
  auto fail = [&](int err) {
    ::unlink(tmpl.c_str());
    return err;
  };
  if (::fchmod(fd.get(), 0644) != 0) return fail(errno);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (int err = fd.Close()) return fail(err);
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(errno);
  return 0;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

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
    if (ec) return Wrapped(ec.value());
    config = (cwd / configPath).string();
  }
  // A desktop entry is UTF-8 text; a path that is not cannot be written into it.
  if (!ValidUTF8(*exe) || !ValidUTF8(config))
    return Error::Wrap(kPrefix, Error("路径不是有效的 UTF-8 文本"));
  if (int err = MakeDirs(dir)) return Wrapped(err);
  if (int err = WriteAtomically(file, DesktopEntry(*exe, config))) return Wrapped(err);
  return {};
}

}  // namespace lunvar::platform::autostart
