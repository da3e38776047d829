// This process and the programs it starts. One backend per OS
// (processes_linux.cpp, processes_windows.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace lunvar::platform::processes {

// The path of this program's executable file.
Result<std::filesystem::path> CurrentExecutable();

// The program's arguments after its name, in UTF-8: argv as it is on Linux;
// on Windows the wide command line of the process (argv there is in the
// ANSI code page and cannot hold every name).
std::vector<std::string> Arguments(int argc, char** argv);

// This process's id.
long CurrentId();

// Whether this process runs as the superuser (effective user id 0; never on Windows).
bool RunsAsRoot();

// Starts `program` with `arguments` detached from this process. Linux: its own
// session, standard input and output on the null device, no other inherited
// files, default signal handling. Windows: CreateProcessW with
// CREATE_NO_WINDOW (a console without a window), its first window hidden, no
// inherited handles, a process group of its own. Does not wait; the new
// process's id. Errors: "start <program>: <reason>".
Result<long> StartDetached(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments);

}  // namespace lunvar::platform::processes
