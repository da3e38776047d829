/*
 * Resolves the running file through /proc/self/exe and maps the window program to the core
 * program, trying its own folder before the bin folder of an installed tree.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/program/program.hpp"

namespace lunvar::platform::program {

namespace fs = std::filesystem;

namespace {
constexpr char CoreProgram[] = "lunvar-desk";
constexpr char WindowProgram[] = "lunvar-desk-window";
}  // namespace

Result<fs::path> SelfPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("无法确定程序路径 /proc/self/exe: " + ec.message());
  return self;
}

fs::path CoreProgramFor(const fs::path& self) {
  // The whole file name must match, extension included; another name is returned without touching
  // the disk.
  if (self.filename() != WindowProgram) return self;
  const fs::path dir = self.parent_path();
  std::error_code ec;
  if (fs::path beside = dir / CoreProgram; fs::is_regular_file(beside, ec)) return beside;
  if (dir.filename() == CoreProgram && dir.parent_path().filename() == "libexec") {
    fs::path installed = dir.parent_path().parent_path() / "bin" / CoreProgram;
    if (fs::is_regular_file(installed, ec)) return installed;
  }
  // No core file was found, so the caller gets the window program's path rather than an error.
  return self;
}

Result<fs::path> ProgramPath() {
  auto self = SelfPath();
  if (!self) return self.error();
  return CoreProgramFor(*self);
}

}  // namespace lunvar::platform::program
