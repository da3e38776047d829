// The tray icon's picture as a file, for the tray host to read: written once
// to the temporary folder under a name made from its MD5 digest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::platform::tray {

// "systray_temp_icon_" followed by the 32 lower-case hexadecimal digits of
// the MD5 digest of `data`.
std::string IconFileName(std::string_view data);

// The file for `data` in `dir` (mode 0644): left as it is when a regular file
// of this user with these bytes is already there, else written through a
// temporary file and a rename. Gives its path.
Result<std::filesystem::path> WriteIconFile(const std::filesystem::path& dir,
                                            std::string_view data);

}  // namespace lunvar::platform::tray
