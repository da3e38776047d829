#include "update/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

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
  std::string pattern = (folder / (std::string(prefix) + "XXXXXX" + std::string(suffix))).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  int fd = ::mkstemps(buffer.data(), static_cast<int>(suffix.size()));
  if (fd < 0) return OsError("open", pattern, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  TempFile file;
  file.fd_ = fd;
  file.path_ = buffer.data();
  return file;
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  Discard();
}

void TempFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Status TempFile::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status TempFile::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return OsError("close", path_, errno);
  return {};
}

}  // namespace lunvar::update
