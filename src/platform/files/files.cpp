// The parts of the files facility that need no system call of their own.
#include "platform/files/files.hpp"

#include <system_error>

namespace lunvar::platform::files {

namespace fs = std::filesystem;

// Recognises the temporary files of a replacement by name alone and deletes those lying beside a
// given path.
bool IsTemporaryNameOf(const fs::path& file, std::string_view name) {
  const std::string prefix = file.filename().string() + ".";
  constexpr std::string_view suffix = ".tmp";
  // For "config.json" the length must be 12 + 16 + 4 = 32, which also makes the substr below stay
  // in range.
  if (name.size() != prefix.size() + 16 + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix))
    return false;
  const std::string_view tag = name.substr(prefix.size(), 16);
  return tag.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

void RemoveStaleTemporaries(const fs::path& path) {
  // A bare file name has no parent, so the current folder is searched.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate code, so one failed removal does not end the loop.
    std::error_code ignored;
    if (IsTemporaryNameOf(path, it->path().filename().string())) fs::remove(it->path(), ignored);
  }
}

}  // namespace lunvar::platform::files
