// The desktop window runs as a program of its own (lunvar-desk-window), so
// that the core program, which headless mode runs, maps no GTK or WebKit
// library. The core hands desktop mode over to it with the same arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace lunvar::platform::shell {

// The window program beside the running one (a build tree), else at
// `installed` relative to the running program's folder; none when missing.
std::optional<std::filesystem::path> FindWindowProgram(const std::string& installed);

// Replaces this process with `program`, passing argv on (argv[0] as it is).
// Returns only on failure.
Status ExecWindowProgram(const std::filesystem::path& program, char** argv);

}  // namespace lunvar::platform::shell
