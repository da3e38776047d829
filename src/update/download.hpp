// The package download: the installer goes into the folder `update` beside the
// configuration file, with whole-percent progress, our redirect policy on
// every hop and a SHA-256 check before it is kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "common/timings.hpp"
#include "http/client.hpp"

namespace lunvar::update {

using ProgressFunc = std::function<void(int percent)>;

// The package's file name when the address gives none: "lunvar-update" + extension.
std::string DefaultInstallerName(std::string_view extension);
// The largest package a download accepts; installers are a few tens of MiB.
inline constexpr std::int64_t MaxPackageBytes = std::int64_t{512} << 20;

// The download address in normalised form, or "更新包缺少有效的 HTTP 或 HTTPS
// 下载地址" unless it is absolute http or https with a host and no user information.
Result<std::string> NormalizeDownloadAddress(std::string_view address);

// The last element of the address's path when it is a plain file name with
// `extension` (any letter case): no trailing "/", none of < > : " / \ | ? *,
// no control character. None otherwise.
std::optional<std::string> PackageFileName(std::string_view address, std::string_view extension);
// The package's file name: PackageFileName, else DefaultInstallerName; the
// extension is this build's package type (".deb" on Linux, ".exe" on Windows).
std::string InstallerFileName(std::string_view address, std::string_view extension);

// The download client's decision about one redirect (see http::RedirectPolicy).
Status DownloadRedirectPolicy(std::string_view target, const std::vector<std::string>& via);

// The download client: 30 s to the response headers, no overall limit but
// at least 1 KiB in every 30 s of the body, and DownloadRedirectPolicy. Made
// once at program start and shared.
http::Client newDownloadClient(const Timings& timings);

// The file writer the body is copied through; reports each new whole
// percentage of `total` (or -1 once when the length is unknown).
class progressWriter {
 public:
  progressWriter(int file, std::int64_t total, ProgressFunc report)
      : file_(file), total_(total), report_(std::move(report)) {}

  // Writes the whole block; the count written and the write's error, like a file write.
  Result<std::size_t> Write(std::string_view block);
  std::int64_t written() const { return written_; }

 private:
  int file_;
  std::int64_t total_;
  std::int64_t written_ = 0;
  ProgressFunc report_;
  int last_ = -2;
};

// Whether `file` has the SHA-256 digest `expectedHex` (hexadecimal, either
// letter case), compared in constant time. An empty digest never matches.
Status VerifyDigest(const std::filesystem::path& file, std::string_view expectedHex);

// Downloads `address` into `baseFolder`/update and gives the installer's
// path. A temporary "download-*.part" file never outlives the call; an
// existing installer of the same name is replaced. A body longer than
// `maxBytes`, or than the length the server declared, is refused as it
// arrives, before it fills the disk.
Result<std::filesystem::path> download(const CancelToken& cancel, const http::Client& client,
                                       const std::filesystem::path& baseFolder,
                                       std::string_view address, std::string_view expectedHash,
                                       ProgressFunc progress,
                                       std::int64_t maxBytes = MaxPackageBytes);

}  // namespace lunvar::update
