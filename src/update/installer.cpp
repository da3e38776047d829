#include "update/installer.hpp"

#include <cstdlib>

#include "platform/files/files.hpp"
#include "platform/processes/processes.hpp"
#include "platform/program/program.hpp"
#include "update/files.hpp"
#include "update/handoff.hpp"

namespace lunvar::update {
namespace {

constexpr const char* Shell = "/bin/sh";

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

// Where the Debian package installs the program.
constexpr std::string_view PackagedProgram = "/usr/bin/lunvar-desk";
constexpr std::size_t MaxResultSize = 4096;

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

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

InstallSetup ClassifyInstall(const std::filesystem::path& executable, bool packagedPath,
                             bool prefixIsUsers) {
  InstallSetup setup;
  if (packagedPath) {
    setup.kind = InstallKind::Deb;
  } else if (executable.parent_path().filename() == "bin" && prefixIsUsers) {
    setup.kind = InstallKind::User;
    setup.prefix = executable.parent_path().parent_path();
  }
  return setup;
}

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

std::filesystem::path InstallResultPath(const std::filesystem::path& configPath) {
  return configPath.parent_path() / "update-result.txt";
}

std::optional<std::string> TakeInstallResult(const std::filesystem::path& configPath,
                                             std::string_view version) {
  const std::filesystem::path file = InstallResultPath(configPath);
  auto text = platform::files::ReadFile(file, MaxResultSize);
  if (!text) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  std::string reason = Trimmed(std::move(*text));
  if (reason.empty()) reason = "原因不明";
  return "上次更新未能安装：" + reason + "；当前仍为版本 " + std::string(version);
}

Result<HandOffProcess> CurrentProcess() {
  // The core program, also when the window program runs: the package
  // installs it, and the restart goes through it.
  auto exe = platform::program::ProgramPath();
  if (!exe) return exe.error();
  return HandOffProcess{.executable = *exe, .pid = platform::processes::CurrentId()};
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
  handOff.restartArgs.insert(handOff.restartArgs.end(), programArgs.begin(), programArgs.end());
  auto script = TempFile::Create(pkg->parent_path(), "updater-", ".sh");
  if (!script) return script.error();
  if (Status s = script->WriteAll(ShellScript(handOff, process.pause)); !s) return s.error();
  if (Status s = script->Close(); !s) return s.error();
  auto pid = SpawnDetached(script->path());
  if (!pid) return pid.error();
  script->Keep();  // the script deletes itself when done
  return pid;
}

}  // namespace lunvar::update
