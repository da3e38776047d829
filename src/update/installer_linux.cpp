// How the Linux build installs an update: the running program's kind, and the
// POSIX hand-off script for it.
#include <cstdlib>

#include "platform/files/files.hpp"
#include "platform/processes/processes.hpp"
#include "update/installer.hpp"

namespace lunvar::update {
namespace {

// Where the Debian package installs the program.
constexpr std::string_view PackagedProgram = "/usr/bin/lunvar-desk";

// A systemd unit name as our unit file sets it; anything else is ignored.
std::string UnitFromEnvironment() {
  const char* unit = std::getenv("LUNVAR_SYSTEMD_UNIT");
  if (unit == nullptr) return {};
  const std::string_view name(unit);
  const bool plain = !name.empty() && name.size() < 256 &&
                     name.find_first_not_of(
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                         "0123456789@._-") == std::string_view::npos;
  return plain && name.ends_with(".service") ? std::string(name) : std::string();
}

}  // namespace

const InstallSetup& ThisInstall() {
  static const InstallSetup setup = [] {
    auto process = CurrentProcess();
    if (!process) return InstallSetup{};
    const std::filesystem::path& exe = process->executable;
    InstallSetup s =
        ClassifyInstall(exe, exe == PackagedProgram,
                        platform::files::OwnedByUser(exe, exe.parent_path().parent_path()));
    s.asRoot = platform::processes::RunsAsRoot();
    s.systemdUnit = UnitFromEnvironment();
    return s;
  }();
  return setup;
}

Status StartInstaller(const std::filesystem::path& package, const std::filesystem::path& configPath,
                      bool /*silent*/, const std::vector<std::string>& programArgs) {
  const InstallSetup& setup = ThisInstall();
  if (setup.kind == InstallKind::Unsupported) {
    return Error("此安装方式不支持应用内更新，请下载安装包手动安装");
  }
  auto process = CurrentProcess();
  if (!process) return process.error();
  auto started = StartInstallerFor(*process, setup, package, configPath, programArgs);
  if (!started) return started.error();
  return {};
}

}  // namespace lunvar::update
