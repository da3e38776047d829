// The command line: `--config PATH` (also `-config=PATH`, `--config=PATH`,
// `-config PATH`), the headless options, help and version. One table of
// options feeds the parser's names, the usage text and the manual page.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lunvar::desktop {

struct CommandLine {
  enum class Action { Run, Help, Version, Malformed } action = Action::Run;
  std::string config;
  bool headless = false;
  std::string ui;  // "HOST:PORT" of the web interface, headless only
  bool allowRemote = false;
  std::string problem;  // for Malformed
};

// One option as the usage text and the manual page show it.
struct OptionInfo {
  std::string_view name;   // without dashes
  std::string_view value;  // the value's placeholder; empty for a switch
  std::string_view help;
};
std::span<const OptionInfo> Options();

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string Usage(const std::string& program);
// "lunvar-desk <version>", and a warning line for a development build.
std::string VersionText();
// The manual page lunvar-desk(1) in roff.
std::string ManPage();
// The options that choose how the program runs (headless, web interface), to
// start it again the same way; the configuration path is given apart.
std::vector<std::string> ModeArguments(const CommandLine& cl);

}  // namespace lunvar::desktop
