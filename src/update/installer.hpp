// The installer hand-off: writes the hand-off script beside the downloaded
// package and starts it detached, so that it outlives the program.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "update/handoff.hpp"

namespace lunvar::update {

// The process the hand-off script waits for and restarts.
struct HandOffProcess {
  std::filesystem::path executable;  // the program to start again
  long pid = 0;                      // the process to wait for
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

// The running program: its executable and process id.
Result<HandOffProcess> CurrentProcess();

// How an update reaches the program's files.
struct InstallSetup {
  InstallKind kind = InstallKind::Unsupported;
  std::filesystem::path prefix;  // User: the folder that holds bin/
  bool asRoot = false;           // Deb: dpkg without pkexec
  std::string systemdUnit;       // the user unit the program runs under, if any
};

// Decides the kind from facts about the executable: the file where the
// package installs the program is Deb; a file in "<prefix>/bin" whose prefix
// the user owns and may write is User; anything else is Unsupported.
InstallSetup ClassifyInstall(const std::filesystem::path& executable, bool packagedPath,
                             bool prefixIsUsers);
// The same for the running program, looked up once.
const InstallSetup& ThisInstall();

// The file beside the configuration that the hand-off script writes when an
// update did not install.
std::filesystem::path InstallResultPath(const std::filesystem::path& configPath);
// Reads and removes that file: the message for the log, or none when there is
// no such file. `version` is the running version.
std::optional<std::string> TakeInstallResult(const std::filesystem::path& configPath,
                                             std::string_view version);

// Hands over to the downloaded package. Linux: writes "updater-*.sh" into its
// folder and starts it with /bin/sh in a new session without a terminal.
// Windows: writes "updater-*.ps1" there and starts it with Windows PowerShell,
// hidden (StartPowerShellHandOff). On success the caller must end the program
// promptly; the script waits for it and then starts the program again with
// the configuration path and `programArgs`. `silent` is the Windows
// installer's; dpkg has no windows of its own.
Status StartInstaller(const std::filesystem::path& package, const std::filesystem::path& configPath,
                      bool silent, const std::vector<std::string>& programArgs = {});

// The same for a given process and install; gives the script's process id.
Result<long> StartInstallerFor(const HandOffProcess& process, const InstallSetup& setup,
                               const std::filesystem::path& package,
                               const std::filesystem::path& configPath,
                               const std::vector<std::string>& programArgs);

// ---- Windows: the Inno Setup installer run by a PowerShell script ----

// The uninstaller Inno Setup leaves in the folder it installed to.
inline constexpr std::string_view InnoUninstaller = "unins000.exe";

// Inno when InnoUninstaller sits beside `executable`, else Portable (the
// .zip unpacked anywhere).
InstallKind ClassifyWindowsInstall(const std::filesystem::path& executable);

// Why a portable copy is not updated in place: the update service offers one
// package per platform, the installer.
inline constexpr std::string_view PortableRefusal =
    "便携版不支持应用内更新：请下载新版本的便携包解压覆盖当前目录，或改用安装包安装";

// "<systemRoot>\System32\WindowsPowerShell\v1.0\powershell.exe".
std::filesystem::path WindowsPowerShell(const std::filesystem::path& systemRoot);

// PowerShell's arguments for running `script` without a profile or a window.
std::vector<std::string> PowerShellArguments(const std::filesystem::path& script);

// The hand-off script's values: the installer's switches for the program's
// folder and file name, and the restart with "-config=<configPath>" followed
// by `programArgs`. Paths are made absolute first.
Result<HandOff> WindowsHandOff(const HandOffProcess& process,
                               const std::filesystem::path& installer,
                               const std::filesystem::path& configPath, bool silent,
                               const std::vector<std::string>& programArgs);

// Writes "updater-*.ps1" (PowerShellScript) beside `installer` and starts
// `powershell` on it detached; the script is removed again when that fails.
// Gives the started process's id.
Result<long> StartPowerShellHandOff(const HandOffProcess& process,
                                    const std::filesystem::path& powershell,
                                    const std::filesystem::path& installer,
                                    const std::filesystem::path& configPath, bool silent,
                                    const std::vector<std::string>& programArgs);

}  // namespace lunvar::update
