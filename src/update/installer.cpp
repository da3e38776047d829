// The parts of the installer hand-off every build shares: the running
// process, the result file, and the two script hand-offs (POSIX sh, PowerShell).
#include "update/installer.hpp"

#include "common/utf8_path.hpp"
#include "platform/files/files.hpp"
#include "platform/processes/processes.hpp"
#include "platform/program/program.hpp"
#include "update/files.hpp"
#include "update/handoff.hpp"

namespace lunvar::update {
namespace {

constexpr const char* Shell = "/bin/sh";

// Resolves against the current folder and removes "." and ".." by text alone, so the file need not
// exist and symbolic links stay as they are. The scripts need this because a relative path would
// depend on the folder they run in.
Result<std::filesystem::path> Absolute(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(p, ec);
  if (ec) return OsError("abs", p, ec.value());
  return out.lexically_normal();
}

// Starts `/bin/sh script` detached; does not wait for it.
Result<long> SpawnDetached(const std::filesystem::path& script) {
  return platform::processes::StartDetached(Shell, {script.string()});
}

// The limit given to ReadFile for the result file, which the shell script fills with a single
// line.
constexpr std::size_t MaxResultSize = 4096;

// A path as UTF-8, on every OS.
std::string Utf8(const std::filesystem::path& p) {
  // u8string gives UTF-8 whatever the native path encoding is, while string() on Windows may use a
  // legacy code page. The bytes are copied because char8_t text does not convert to std::string.
  const std::u8string text = p.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// Takes off the line feed that the script's printf adds, so the reason can stand in the middle of
// a sentence.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

// packagedPath is tested first, so it wins over a user-owned prefix. asRoot and systemdUnit keep
// their defaults; the caller fills them in.
InstallSetup ClassifyInstall(const std::filesystem::path& executable, bool packagedPath,
                             bool prefixIsUsers) {
  InstallSetup setup;
  if (packagedPath) {
    setup.kind = InstallKind::Deb;
  } else if (executable.parent_path().filename() == "bin" && prefixIsUsers) {
    setup.kind = InstallKind::User;
    // Two levels up from the file: /home/u/.local/bin/app gives /home/u/.local, the folder into
    // which the script copies bin and share.
    setup.prefix = executable.parent_path().parent_path();
  }
  return setup;
}

// StartInstallerFor passes this path to the script and TakeInstallResult reads it, so both must
// derive it here from the same configuration path.
std::filesystem::path InstallResultPath(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "update-result.txt";
}

std::optional<std::string> TakeInstallResult(const std::filesystem::path& configPath,
                                             std::string_view version) {
  const std::filesystem::path file = InstallResultPath(configPath);
  auto text = platform::files::ReadFile(file, MaxResultSize);
  // Any read failure counts as no result, not just a missing file.
  if (!text) return std::nullopt;
  std::error_code ignored;
  // Removed once the text is in memory, so that a failure is reported once. If the removal fails,
  // the message still goes out and can appear again at the next call.
  std::filesystem::remove(file, ignored);
  std::string reason = Trimmed(std::move(*text));
  // A file that is empty or blank still means a failed install, so the message gets a general
  // reason.
  if (reason.empty()) reason = "原因不明";
  return "上次更新未能安装：" + reason + "；当前仍为版本 " + std::string(version);
}

Result<HandOffProcess> CurrentProcess() {
  // The core program, also when the window program runs: the package
  // installs it, and the restart goes through it.
  auto exe = platform::program::ProgramPath();
  if (!exe) return exe.error();
  // `pause` keeps its default of one second.
  return HandOffProcess{.executable = *exe, .pid = platform::processes::CurrentId()};
}

// Checks and resolves everything before writing the script, so early errors leave nothing behind.
// From Create on, the TempFile owns the script, and each error return removes it through the
// destructor. The returned id is that of the started shell, not of the program.
Result<long> StartInstallerFor(const HandOffProcess& process, const InstallSetup& setup,
                               const std::filesystem::path& package,
                               const std::filesystem::path& configPath,
                               const std::vector<std::string>& programArgs) {
  auto exe = Absolute(process.executable);
  if (!exe) return exe.error();
  auto config = Absolute(configPath);
  if (!config) return config.error();
  auto pkg = Absolute(package);
  if (!pkg) return pkg.error();
  std::error_code ec;
  (void)std::filesystem::status(*pkg, ec);  // only whether the package can be reached
  // Stops here while the caller can still show the error; the detached script could report it only
  // through the result file.
  if (ec) return OsError("stat", *pkg, ec.value());

  PackageHandOff handOff{
      .pidToWait = process.pid,
      .package = pkg->string(),
      .currentExe = exe->string(),
      .restartArgs = {"--config", config->string()},
      .kind = setup.kind,
      .asRoot = setup.asRoot,
      .prefix = setup.prefix.string(),
      .resultFile = InstallResultPath(*config).string(),
      .systemdUnit = setup.systemdUnit,
  };
  // The configuration path stays in front and the caller's arguments follow in their order.
  handOff.restartArgs.insert(handOff.restartArgs.end(), programArgs.begin(), programArgs.end());
  auto script = TempFile::Create(pkg->parent_path(), "updater-", ".sh");
  if (!script) return script.error();
  if (Status s = script->WriteAll(ShellScript(handOff, process.pause)); !s) return s.error();
  // Closing can report a write error that came late, so it is checked before the shell is given
  // the file.
  if (Status s = script->Close(); !s) return s.error();
  auto pid = SpawnDetached(script->path());
  if (!pid) return pid.error();
  script->Keep();  // the script deletes itself when done
  return pid;
}

InstallKind ClassifyWindowsInstall(const std::filesystem::path& executable) {
  std::error_code ec;
  // With `ec` passed, a failed check gives false instead of throwing, so a folder that cannot be
  // examined counts as Portable.
  const bool installed =
      std::filesystem::is_regular_file(executable.parent_path() / InnoUninstaller, ec);
  return installed ? InstallKind::Inno : InstallKind::Portable;
}

std::filesystem::path WindowsPowerShell(const std::filesystem::path& systemRoot) {
  return systemRoot / "System32" / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

// -File must stay last, because PowerShell hands whatever follows the script path to the script as
// its arguments.
std::vector<std::string> PowerShellArguments(const std::filesystem::path& script) {
  return {"-ExecutionPolicy", "Bypass", "-NoProfile", "-WindowStyle",
          "Hidden",           "-File",  Utf8(script)};
}

Result<HandOff> WindowsHandOff(const HandOffProcess& process,
                               const std::filesystem::path& installer,
                               const std::filesystem::path& configPath, bool silent,
                               const std::vector<std::string>& programArgs) {
  auto exe = Absolute(process.executable);
  if (!exe) return exe.error();
  auto config = Absolute(configPath);
  if (!config) return config.error();
  auto setup = Absolute(installer);
  if (!setup) return setup.error();
  HandOff handOff{
      .pidToWait = process.pid,
      .installer = Utf8(*setup),
      .currentExe = Utf8(*exe),
      .installerArgs = InstallerArguments(Utf8(exe->parent_path()), Utf8(exe->filename()), silent),
      .restartArgs = {RestartArgument(Utf8(*config))},
  };
  handOff.restartArgs.insert(handOff.restartArgs.end(), programArgs.begin(), programArgs.end());
  return handOff;
}

Result<long> StartPowerShellHandOff(const HandOffProcess& process,
                                    const std::filesystem::path& powershell,
                                    const std::filesystem::path& installer,
                                    const std::filesystem::path& configPath, bool silent,
                                    const std::vector<std::string>& programArgs) {
  auto handOff = WindowsHandOff(process, installer, configPath, silent, programArgs);
  if (!handOff) return handOff.error();
  // Uses the installer path from handOff, which is already absolute, so the script lands beside
  // the installer whatever the current folder is.
  auto script = TempFile::Create(Utf8Path(handOff->installer).parent_path(), "updater-", ".ps1");
  if (!script) return script.error();
  if (Status s = script->WriteAll(PowerShellScript(*handOff)); !s) return s.error();
  // The script is complete and its write handle given up before PowerShell opens it.
  if (Status s = script->Close(); !s) return s.error();
  auto pid = platform::processes::StartDetached(powershell, PowerShellArguments(script->path()));
  if (!pid) return pid.error();
  // Called only after a successful start; until then a return removes the script.
  script->Keep();  // the script deletes itself when done
  return pid;
}

}  // namespace lunvar::update
