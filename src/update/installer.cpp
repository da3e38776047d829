#include "update/installer.hpp"

#include "platform/files/files.hpp"
#include "platform/processes/processes.hpp"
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

}  // namespace

Result<HandOffProcess> CurrentProcess() {
  auto exe = platform::processes::CurrentExecutable();
  if (!exe) return exe.error();
  return HandOffProcess{.executable = *exe, .pid = platform::processes::CurrentId()};
}

Status StartInstaller(const std::filesystem::path& installer,
                      const std::filesystem::path& configPath, bool silent) {
  auto process = CurrentProcess();
  if (!process) return process.error();
  auto started = StartInstallerFor(*process, installer, configPath, silent);
  if (!started) return started.error();
  return {};
}

Result<long> StartInstallerFor(const HandOffProcess& process,
                               const std::filesystem::path& installer,
                               const std::filesystem::path& configPath, bool silent) {
  auto exe = Absolute(process.executable);
  if (!exe) return exe.error();
  auto config = Absolute(configPath);
  if (!config) return config.error();
  auto setup = Absolute(installer);
  if (!setup) return setup.error();

  // The download is saved with mode 600; the installer must be executable to start.
  if (Status s = platform::files::AllowRunning(*setup); !s)
    return Error::Wrap("chmod " + setup->string() + ": ", s.error());

  HandOff handOff{
      .pidToWait = process.pid,
      .installer = setup->string(),
      .currentExe = exe->string(),
      .installerArgs =
          InstallerArguments(exe->parent_path().string(), exe->filename().string(), silent),
      .restartArg = RestartArgument(config->string()),
  };
  auto script = TempFile::Create(setup->parent_path(), "updater-", ".sh");
  if (!script) return script.error();
  if (Status s = script->WriteAll(ShellScript(handOff, process.pause)); !s) return s.error();
  if (Status s = script->Close(); !s) return s.error();
  auto pid = SpawnDetached(script->path());
  if (!pid) return pid.error();
  script->Keep();  // the script deletes itself when done
  return pid;
}

}  // namespace lunvar::update
