// How the Windows build installs an update: the running program's kind (an
// Inno Setup installation or the portable .zip), and the PowerShell hand-off.
#include <cstdlib>

#include "common/utf8_path.hpp"
#include "update/installer.hpp"

namespace lunvar::update {

const InstallSetup& ThisInstall() {
  static const InstallSetup setup = [] {
    auto process = CurrentProcess();
    if (!process) return InstallSetup{};
    return InstallSetup{.kind = ClassifyWindowsInstall(process->executable)};
  }();
  return setup;
}

Status StartInstaller(const std::filesystem::path& package, const std::filesystem::path& configPath,
                      bool silent, const std::vector<std::string>& programArgs) {
  const InstallSetup& setup = ThisInstall();
  if (setup.kind == InstallKind::Portable) return Error(std::string(PortableRefusal));
  if (setup.kind != InstallKind::Inno) {
    return Error("此安装方式不支持应用内更新，请下载安装包手动安装");
  }
  // SystemRoot names the Windows folder (plain ASCII); PowerShell is found
  // there, never through PATH.
  const char* systemRoot = std::getenv("SystemRoot");
  if (systemRoot == nullptr || *systemRoot == '\0') {
    return Error("无法启动更新：环境变量 SystemRoot 未设置，找不到 Windows PowerShell");
  }
  auto process = CurrentProcess();
  if (!process) return process.error();
  auto started = StartPowerShellHandOff(*process, WindowsPowerShell(Utf8Path(systemRoot)), package,
                                        configPath, silent, programArgs);
  if (!started) return started.error();
  return {};
}

}  // namespace lunvar::update
