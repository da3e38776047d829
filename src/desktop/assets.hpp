// The interface files (frontend/dist) compiled into the program.
#pragma once

#include <string_view>

namespace lunvar::desktop {

struct Asset {
  std::string_view path;         // "/index.html", "/assets/index-abc.js", ...
  std::string_view contentType;  // e.g. "text/html; charset=utf-8"
  std::string_view body;
};

// The file for a request path ("/" gives index.html), or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace lunvar::desktop
