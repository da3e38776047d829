// The installer hand-off scripts, as pure text builders. The script waits for
// the program to exit, installs the update, starts the program again and
// cleans up. The PowerShell form (Inno Setup installer, three attempts) is the
// Windows build's; the POSIX sh form (a .deb) is the Linux build's.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace lunvar::update {

// A PowerShell single-quoted literal. Besides "'", PowerShell also ends such a
// literal at the typographic single quotes U+2018 to U+201B, so each of them
// is doubled too.
std::string QuotePowerShell(std::string_view text);
// One argument of a Windows command line, by the usual rules.
std::string QuoteWindowsArg(std::string_view arg);
// A POSIX sh single-quoted word ("'" written as '\'').
std::string QuoteShell(std::string_view text);

// The installer's switches, in order; the last two only when `silent`.
std::vector<std::string> InstallerArguments(std::string_view programFolder,
                                            std::string_view programFile, bool silent);
// The restarted program's argument: "-config=" + the configuration path.
std::string RestartArgument(std::string_view configPath);

// What the PowerShell hand-off script works with. Paths are absolute.
struct HandOff {
  long pidToWait = 0;
  std::string installer;
  std::string currentExe;
  std::vector<std::string> installerArgs;
  // RestartArgument first, then the arguments of the mode the program ran in.
  std::vector<std::string> restartArgs;
};

// "updater-*.ps1": UTF-8 byte-order mark, a header with line feeds, a fixed body with CRLF.
std::string PowerShellScript(const HandOff& handOff);

// How this build installs a downloaded package.
enum class InstallKind {
  Deb,          // the system's package: dpkg, as root or through pkexec
  User,         // a prefix the user owns: the package's files unpacked into it
  Unsupported,  // anything else (a build tree, a root-owned copy not from the package)
  Inno,         // Windows: installed by our Inno Setup installer (its uninstaller beside the exe)
  Portable,     // Windows: the portable .zip unpacked anywhere
};
// "deb", "user", "unsupported", "inno" or "portable".
std::string_view InstallKindName(InstallKind kind);

// What the POSIX hand-off script works with. Paths are absolute.
struct PackageHandOff {
  long pidToWait = 0;
  std::string package;                   // the downloaded .deb
  std::string newVersion;                // its version, for the result file
  std::string currentExe;                // started again, installed or not
  std::vector<std::string> restartArgs;  // the arguments the program ran with
  InstallKind kind = InstallKind::Deb;
  bool asRoot = false;      // Deb: dpkg directly; otherwise through pkexec
  std::string prefix;       // User: the prefix that holds bin/
  std::string resultFile;   // written when the package did not install
  std::string systemdUnit;  // when set, the restart goes through `systemctl --user restart`
};

// "updater-*.sh", run as `/bin/sh <script>`: waits for `pidToWait` to end (a
// zombie has ended), installs the package, writes `resultFile` with the new
// version and the reason on a refusal or failure (and removes it on success),
// starts the program again with its arguments and deletes itself. `pause` is
// the one-second wait before the install and the restart (tests shorten it).
std::string ShellScript(const PackageHandOff& handOff,
                        std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace lunvar::update
