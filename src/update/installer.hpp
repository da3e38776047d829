// The installer hand-off: writes the hand-off script beside the installer and
// starts it detached, so that it outlives the program.
#pragma once

#include <chrono>
#include <filesystem>

#include "common/result.hpp"

namespace lunvar::update {

// The process the hand-off script waits for and restarts.
struct HandOffProcess {
  std::filesystem::path executable;  // the program to start again
  long pid = 0;                      // the process to wait for
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

// The running program: its executable and process id.
Result<HandOffProcess> CurrentProcess();

// Hands over to `installer`: writes "updater-*.sh" into the installer's folder
// and starts it with /bin/sh in a new session without a terminal. On success
// the caller must end the program promptly; the script waits for it. `silent`
// adds the switches for an installation without windows or message boxes.
Status StartInstaller(const std::filesystem::path& installer,
                      const std::filesystem::path& configPath, bool silent);

// The same for a given process; gives the script's process id.
Result<long> StartInstallerFor(const HandOffProcess& process,
                               const std::filesystem::path& installer,
                               const std::filesystem::path& configPath, bool silent);

}  // namespace lunvar::update
