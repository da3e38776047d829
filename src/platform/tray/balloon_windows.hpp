// Balloon notifications through the tray icon (Windows): the notifier's way
// onto the screen.
#pragma once

#include <string>

namespace lunvar::platform::tray {

// Queues a balloon with `title` and `text` on the running tray icon; false,
// and nothing shown, when no tray icon is up.
bool ShowBalloon(const std::string& title, const std::string& text);

}  // namespace lunvar::platform::tray
