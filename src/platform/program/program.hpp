// The running program's own file, and the program a user starts: desktop
// mode runs in a window program of its own (libexec/lunvar-desk/ or beside
// the core in a build tree), but autostart entries and restarts after an
// update must name the core program, lunvar-desk.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace lunvar::platform::program {

// The executable file of this process (processes::CurrentExecutable).
Result<std::filesystem::path> SelfPath();

// The core program: this process's own file, unless this is the window
// program, whose core is found beside it or at <prefix>/bin when it sits in
// <prefix>/libexec/lunvar-desk/.
Result<std::filesystem::path> ProgramPath();

// ProgramPath's rule on a given path; pure, for tests.
std::filesystem::path CoreProgramFor(const std::filesystem::path& self);

}  // namespace lunvar::platform::program
