/*
 * Looks for the window program next to the running executable, then at the installed relative
 * path, and replaces this process with it, so control comes back only on failure.
 */
#include "platform/shell/launch.hpp"

#include "platform/program/program.hpp"
#include "platform/shell/startup_marks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace lunvar::platform::shell {

namespace fs = std::filesystem;

namespace {
constexpr char WindowProgram[] = "lunvar-desk-window";

// Directories can pass X_OK too, hence the regular-file test.
bool Executable(const fs::path& p) {
  return ::access(p.c_str(), X_OK) == 0 && fs::is_regular_file(p);
}
}  // namespace

std::optional<fs::path> FindWindowProgram(const std::string& installed) {
  auto self = program::SelfPath();
  if (!self) return std::nullopt;
  const fs::path dir = self->parent_path();
  if (fs::path beside = dir / WindowProgram; Executable(beside)) return beside;
  if (installed.empty()) return std::nullopt;
  // Collapses ".." textually, without consulting symlinks: /opt/bin with ../lib/w gives
  // /opt/lib/w.
  if (fs::path there = (dir / installed).lexically_normal(); Executable(there)) return there;
  return std::nullopt;
}

Status ExecWindowProgram(const fs::path& program, char** argv) {
  startup::Mark("core: exec window program");
  ::execv(program.c_str(), argv);
  // Saved first, since building the message may overwrite errno.
  const int err = errno;
  return Error("无法启动窗口程序 " + program.string() + ": " + std::strerror(err));
}

}  // namespace lunvar::platform::shell
