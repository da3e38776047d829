// The product icon (assets/icons) compiled into the program: "/lunvar-16.png",
// "/lunvar-32.png", "/lunvar-48.png" and "/lunvar-256.png". The tray and the
// window both use it.
#pragma once

#include <string_view>

#include "desktop/assets.hpp"

namespace lunvar::platform::icons {

const desktop::Asset* FindIcon(std::string_view path);

}  // namespace lunvar::platform::icons
