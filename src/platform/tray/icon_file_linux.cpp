/*
 * Stores a picture under a name derived from its bytes, so the same picture gives the same path
 * and a file already in place can be reused. WriteIconFile compares that file with the data first;
 * on a mismatch it fills a temporary file and renames it over the name, so a reader finds the old
 * file or the complete new one. Failed system calls come back as an Error made from errno.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>
#include <cerrno>
#include <string>

#include "common/strings.hpp"
#include "platform/tray/icon_file.hpp"

namespace lunvar::platform::tray {
namespace fs = std::filesystem;

namespace {

Error SystemError(int err) {
  return Error::FromCode(boost::system::error_code(err, boost::system::system_category()));
}

// Whether `path` is a regular file of ours holding exactly `data`.
bool AlreadyThere(const fs::path& path, std::string_view data) {
  // O_NOFOLLOW makes a symbolic link at the name fail to open, so it counts as not there and the
  // rename replaces it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              static_cast<size_t>(st.st_size) == data.size();
  std::string have;
  if (same) {
    have.resize(data.size());
    size_t got = 0;
    while (got < have.size()) {
      ssize_t n = ::read(fd, have.data() + got, have.size() - got);
      if (n < 0 && errno == EINTR) continue;
      // 0 means the file shrank after fstat; `got` then falls short and the file counts as
      // different.
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    same = got == data.size() && have == data;
  }
  ::close(fd);
  return same;
}

}  // namespace

std::string IconFileName(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return "systray_temp_icon_" + HexLower(digest, len);
}

Result<fs::path> WriteIconFile(const fs::path& dir, std::string_view data) {
  const fs::path path = dir / IconFileName(data);
  if (AlreadyThere(path, data)) return path;

  // Beside the target, so the rename stays within one directory; mkstemp puts the real name into
  // `tmpl`, which the unlink calls need.
  std::string tmpl = path.string() + ".XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return SystemError(errno);
  auto fail = [&](int err) -> Result<fs::path> {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return SystemError(err);
  };
  // mkstemp creates the file with mode 0600; fchmod sets 0644 whatever the umask.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<size_t>(n);
  }
  // From here on `fail` must not be used: it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return SystemError(err);
  }
  // Replaces whatever stood at the name (a stale copy, a link), never
  // writing through it.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return SystemError(err);
  }
  return path;
}

}  // namespace lunvar::platform::tray
