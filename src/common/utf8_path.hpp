// A path from a UTF-8 string. The program keeps paths as UTF-8 std::string
// (path::string() gives UTF-8 on every OS), but on Windows libstdc++ widens a
// plain std::string byte by byte; a path made from char8_t is decoded as
// UTF-8 everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace lunvar {

inline std::filesystem::path Utf8Path(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

}  // namespace lunvar
