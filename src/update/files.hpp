// File helpers of the updater: operating-system errors with the path, folders
// with private permissions, and temporary files removed unless kept.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::update {

// "<op> <path>: <reason of errno>".
Error OsError(std::string_view op, const std::filesystem::path& path, int err);

// Creates `folder` and its missing parents with permission bits 700.
Status MakeFolder(const std::filesystem::path& folder);

// A new file named prefix + random part + suffix (mode 600), open for
// writing; removed when destroyed unless Keep() was called.
class TempFile {
 public:
  static Result<TempFile> Create(const std::filesystem::path& folder, std::string_view prefix,
                                 std::string_view suffix);
  TempFile() = default;
  TempFile(TempFile&& other) noexcept { *this = std::move(other); }
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  Status WriteAll(std::string_view bytes);
  Status Close();
  void Keep() { path_.clear(); }

 private:
  void Discard();
  int fd_ = -1;
  std::filesystem::path path_;
};

}  // namespace lunvar::update
