// Text helpers of the updater.
#pragma once

#include <string>
#include <string_view>

namespace lunvar::update {

// Without Unicode white space at both ends (UTF-8).
std::string_view TrimSpace(std::string_view s);
// ASCII letters in lower case, everything else unchanged.
std::string AsciiLower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
// A double-quoted, escaped form of `s`: quotes and backslashes escaped,
// control characters and invalid UTF-8 as escapes, other characters as is.
std::string Quote(std::string_view s);

}  // namespace lunvar::update
