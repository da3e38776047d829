// The command line: `--config PATH` (also `-config=PATH`, `--config=PATH`,
// `-config PATH`), help, and the headless options.
#pragma once

#include <string>
#include <vector>

namespace lunvar::desktop {

struct CommandLine {
  enum class Action { Run, Help, Malformed } action = Action::Run;
  std::string config;
  bool headless = false;
  std::string ui;  // "HOST:PORT" of the web interface, headless only
  bool allowRemote = false;
  std::string problem;  // for Malformed
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string Usage(const std::string& program);

}  // namespace lunvar::desktop
