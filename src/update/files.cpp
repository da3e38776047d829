/*
 * Wraps file operations so that errors carry the operation or path and a temporary file has one
 * owner. A TempFile holds a descriptor and a path, set by Create; moving transfers both, and
 * Discard, run by the destructor, gives up whatever is left. WriteAll and Close come before Keep,
 * which drops the path and with it the removal.
 */
#include "update/files.hpp"

#include <system_error>

#include "platform/files/files.hpp"

namespace lunvar::update {

Error OsError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error::Wrap(
      std::string(op) + " " + path.string() + ": ",
      Error::FromCode(boost::system::error_code(err, boost::system::system_category())));
}

Status MakeFolder(const std::filesystem::path& folder) {
  if (Status s = platform::files::MakePrivateFolder(folder); !s)
    return Error::Wrap("mkdir ", s.error());
  return {};
}

Result<TempFile> TempFile::Create(const std::filesystem::path& folder, std::string_view prefix,
                                  std::string_view suffix) {
  std::filesystem::path made;
  auto fd = platform::files::CreateUnique(folder, prefix, suffix, made);
  if (!fd) {
    const std::string pattern =
        (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
    return Error::Wrap("open " + pattern + ": ", fd.error());
  }
  TempFile file;
  file.fd_ = *fd;
  file.path_ = made;
  return file;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    // A moved-from path has no guaranteed value, so it is cleared; otherwise the destructor of
    // `other` could remove the file that now belongs here.
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  Discard();
}

void TempFile::Discard() {
  if (fd_ >= 0) (void)platform::files::Close(fd_);
  fd_ = -1;
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove(path_, ignored);
  path_.clear();
}

Status TempFile::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = platform::files::Write(fd_, bytes);
    if (!n) return Error::Wrap("write " + path_.string() + ": ", n.error());
    bytes.remove_prefix(*n);
  }
  return {};
}

Status TempFile::Close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 before the close, so even after a failure neither a second Close nor Discard
  // closes the same descriptor again.
  if (Status s = platform::files::Close(std::exchange(fd_, -1)); !s)
    return Error::Wrap("close " + path_.string() + ": ", s.error());
  return {};
}

}  // namespace lunvar::update
