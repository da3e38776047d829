#include "update/installer.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <csignal>

#include "update/files.hpp"
#include "update/handoff.hpp"

extern char** environ;

namespace lunvar::update {
namespace {

constexpr const char* Shell = "/bin/sh";

Result<std::filesystem::path> Absolute(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path out = std::filesystem::absolute(p, ec);
  if (ec) return OsError("abs", p, ec.value());
  return out.lexically_normal();
}

// Starts `/bin/sh script` in a new session, stdio on /dev/null, no other
// descriptors, default signal handling; does not wait for it.
Result<long> SpawnDetached(const std::filesystem::path& script) {
  struct Spawn {
    Spawn() {
      posix_spawn_file_actions_init(&actions);
      posix_spawnattr_init(&attr);
    }
    ~Spawn() {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
  } spawn;
  posix_spawn_file_actions_t& actions = spawn.actions;
  posix_spawnattr_t& attr = spawn.attr;

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string scriptPath = script.string();
  char* argv[] = {const_cast<char*>(Shell), scriptPath.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, Shell, &actions, &attr, argv, environ);
  if (rc != 0) return OsError("start", Shell, rc);
  return static_cast<long>(pid);
}

}  // namespace

Result<HandOffProcess> CurrentProcess() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return OsError("readlink", "/proc/self/exe", ec.value());
  return HandOffProcess{.executable = exe, .pid = static_cast<long>(::getpid())};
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
  if (::chmod(setup->c_str(), 0700) != 0) return OsError("chmod", *setup, errno);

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
