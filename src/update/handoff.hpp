// The installer hand-off scripts, as pure text builders. The script waits for
// the program to exit, runs the installer (three attempts), starts the program
// again with its configuration file and cleans up. The PowerShell form is the
// Windows client's; the POSIX sh form is this platform's.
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

// What the hand-off script works with. Paths are absolute.
struct HandOff {
  long pidToWait = 0;
  std::string installer;
  std::string currentExe;
  std::vector<std::string> installerArgs;
  std::string restartArg;
};

// "updater-*.ps1": UTF-8 byte-order mark, a header with line feeds, a fixed body with CRLF.
std::string PowerShellScript(const HandOff& handOff);

// "updater-*.sh", run as `/bin/sh <script>`. `pause` is the one-second wait
// between the steps (tests shorten it).
std::string ShellScript(const HandOff& handOff,
                        std::chrono::milliseconds pause = std::chrono::seconds(1));

}  // namespace lunvar::update
