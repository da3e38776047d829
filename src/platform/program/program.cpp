/*
 * Works out the path of the core program from the running file. ProgramPath passes the result of
 * SelfPath to CoreProgramFor, which swaps the window program for the core when it finds one and
 * otherwise returns the path unchanged.
 */
#include "platform/program/program.hpp"

#include <string>
#include <system_error>

#include "platform/processes/processes.hpp"

namespace lunvar::platform::program {

namespace fs = std::filesystem;

namespace {
constexpr char CoreProgram[] = "lunvar-desk";
constexpr char WindowProgram[] = "lunvar-desk-window";
}  // namespace

Result<fs::path> SelfPath() {
  auto self = processes::CurrentExecutable();
  if (!self) return Error::Wrap("无法确定程序路径: ", self.error());
  return self;
}

// Names compare without the extension (".exe" on Windows), which the core
// program then carries too.
fs::path CoreProgramFor(const fs::path& self) {
  if (self.stem() != WindowProgram) return self;
  const fs::path dir = self.parent_path();
  const std::string core = CoreProgram + self.extension().string();
  std::error_code ec;
  if (fs::path beside = dir / core; fs::is_regular_file(beside, ec)) return beside;
  // For /usr/libexec/lunvar-desk/lunvar-desk-window, two folders up from dir is /usr, so
  // /usr/bin/lunvar-desk is tried.
  if (dir.filename() == CoreProgram && dir.parent_path().filename() == "libexec") {
    fs::path installed = dir.parent_path().parent_path() / "bin" / core;
    if (fs::is_regular_file(installed, ec)) return installed;
  }
  return self;
}

Result<fs::path> ProgramPath() {
  auto self = SelfPath();
  if (!self) return self.error();
  return CoreProgramFor(*self);
}

}  // namespace lunvar::platform::program
