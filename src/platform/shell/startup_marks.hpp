// Start-up marks for measuring the window's start: with LUNVAR_STARTUP_MARKS
// naming a file, every step of the start-up appends one line there,
// "<step> <steady clock in microseconds>", so that a benchmark can tell what
// the start waits on. Without the variable nothing is written. Any thread.
#pragma once

#include <string_view>

namespace lunvar::platform::shell::startup {

// Whether marks are written (the variable was set when the program started).
bool Enabled();
// Appends `step` with the current time; the first mark of a step only.
void Mark(std::string_view step);

}  // namespace lunvar::platform::shell::startup
