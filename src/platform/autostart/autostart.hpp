// Start at logon: the user's autostart entry "LunvarDesk" that runs this
// program with the configuration file in use.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace lunvar::platform::autostart {

// Writes (enabled) or removes the entry. Disabling an absent entry succeeds.
// A relative configuration path is written as its absolute form.
Status Set(bool enabled, const std::string& configPath);

}  // namespace lunvar::platform::autostart
