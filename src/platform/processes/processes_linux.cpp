// Linux backend of the processes facility (see processes.hpp).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include <boost/system/error_code.hpp>

#include "platform/processes/processes.hpp"

extern char** environ;

namespace lunvar::platform::processes {
namespace fs = std::filesystem;

namespace {
// The error number is an argument because posix_spawn returns its error instead of setting errno.
Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}
}  // namespace

Result<fs::path> CurrentExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::Wrap("readlink /proc/self/exe: ", SystemError(ec.value()));
  return exe;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  // With argc at 0, argv + 1 would lie past argv + argc and the range would be invalid.
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

long CurrentId() {
  return static_cast<long>(::getpid());
}

bool RunsAsRoot() {
  return ::geteuid() == 0;
}

Result<long> StartDetached(const fs::path& program, const std::vector<std::string>& arguments) {
  // The destructor frees both spawn objects on the error return as well as on success.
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
  // The actions run in the order added: descriptor 1 must already be the null device when 2 is
  // copied from it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // An exec keeps blocked and ignored signals, so both are reset; otherwise a program started
  // while SIGTERM is blocked would not react to it.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Without its flag here, the mask or the default set above has no effect.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string path = program.string();
  // posix_spawn wants mutable char pointers, so argv points into these copies, which must stay
  // alive and unresized until the call returns.
  std::vector<std::string> args(arguments);
  std::vector<char*> argv{path.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  if (rc != 0) return Error::Wrap("start " + path + ": ", SystemError(rc));
  return static_cast<long>(pid);
}

}  // namespace lunvar::platform::processes
