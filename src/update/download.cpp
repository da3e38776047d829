/*
 * Fetches an installer over HTTP into a temporary file and gives it its final name only once its
 * SHA-256 digest matches. `download` normalises the address, derives the file name and starts the
 * request; the head callback checks status and length and opens the file, then the body callback
 * passes blocks to `progressWriter`. Closing, a last look at cancellation, the digest check and
 * the rename follow in that order. Both callbacks share the temporary file and the writer, so the
 * head must be accepted before a block arrives.
 */
#include "update/download.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "platform/files/files.hpp"
#include "update/check.hpp"
#include "update/files.hpp"
#include "update/text.hpp"

namespace lunvar::update {
namespace {

constexpr std::string_view BadAddress = "更新包缺少有效的 HTTP 或 HTTPS 下载地址";
constexpr std::string_view BadRedirect = "无效的更新下载重定向";
constexpr std::size_t LowSpeedBytes = 1024;

Error TooLarge(std::int64_t maxBytes) {
  return Error("更新包超过 " + std::to_string(maxBytes >> 20) + " MB 的大小上限");
}

// An absolute http or https address with a host and without user information.
std::optional<boost::urls::url> ParseWebAddress(std::string_view address) {
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return std::nullopt;
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return std::nullopt;
  }
  // The parsed view points into `address`; this copy owns its text, so callers can modify it and
  // keep it longer than the argument.
  return boost::urls::url(*parsed);
}

// The last element of a slash-separated path, ignoring trailing slashes.
std::string_view BaseName(std::string_view path) {
  // An empty path gives "." and a path of slashes alone gives "/". Neither ends in a package
  // extension such as ".deb", so `PackageFileName` turns both down.
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::array<unsigned char, 32>> DecodeHex32(std::string_view hex) {
  // The exact length keeps the indexes below in range and rules out a prefix or surrounding
  // spaces.
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = nibble(hex[2 * i]);
    int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The pair "a3" gives 10 * 16 + 3 = 163.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

Result<std::array<unsigned char, 32>> FileSha256(const std::filesystem::path& file) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Error("SHA-256 unavailable");
  }
  Status read = platform::files::ReadBlocks(file, [&](std::string_view block) {
    EVP_DigestUpdate(ctx.get(), block.data(), block.size());
  });
  if (!read) return Error::Wrap("read " + file.string() + ": ", read.error());
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  return digest;
}

}  // namespace

Result<std::string> NormalizeDownloadAddress(std::string_view address) {
  auto url = ParseWebAddress(address);
  if (!url) return Error(std::string(BadAddress));
  url->normalize_scheme();
  url->remove_fragment();
  return std::string(url->buffer());
}

std::string DefaultInstallerName(std::string_view extension) {
  return "lunvar-update" + std::string(extension);
}

std::optional<std::string> PackageFileName(std::string_view address, std::string_view extension) {
  auto url = ParseWebAddress(address);
  if (!url) return std::nullopt;
  // Decoding comes before splitting, so an encoded slash (%2F) acts as a separator in `BaseName`
  // and cannot end up inside the file name.
  const std::string path = url->path();  // decoded
  const std::string_view name = BaseName(path);
  const std::size_t dot = name.rfind('.');
  const bool typed = dot != std::string_view::npos && EqualFold(name.substr(dot), extension);
  const bool plain = std::none_of(name.begin(), name.end(), [](char c) {
    // The cast keeps bytes of 128 and above, as in UTF-8 names, from looking negative and counting
    // as control characters.
    return static_cast<unsigned char>(c) < 32 ||
           std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
  });
  // `BaseName` drops trailing slashes, so the path itself is tested here: "/a.deb/" would
  // otherwise pass as "a.deb".
  if (!typed || !plain || (!path.empty() && path.back() == '/')) return std::nullopt;
  return std::string(name);
}

std::string InstallerFileName(std::string_view address, std::string_view extension) {
  return PackageFileName(address, extension).value_or(DefaultInstallerName(extension));
}

Status DownloadRedirectPolicy(std::string_view target, const std::vector<std::string>& via) {
  switch (http::CheckRedirect(target, via)) {
    case http::RedirectFault::None:
      return {};
    case http::RedirectFault::Downgrade:
      return Error("更新下载不能从 HTTPS 重定向到 HTTP");
    default:
      return Error(std::string(BadRedirect));
  }
}

http::Client newDownloadClient(const Timings& timings) {
  return http::Client({.headerTimeout = timings.httpRequest,
                       .lowSpeedTime = timings.downloadLowSpeed,
                       .lowSpeedBytes = LowSpeedBytes,
                       .redirects = http::Redirects::Policy,
                       .redirectPolicy = DownloadRedirectPolicy});
}

Result<std::size_t> progressWriter::Write(std::string_view block) {
  std::size_t done = 0;
  Error failure;
  bool failed = false;
  while (done < block.size()) {
    // A write may take only part of the block; the loop goes on from the first byte not yet
    // written.
    auto n = platform::files::Write(file_, block.substr(done));
    if (!n) {
      failure = n.error();
      failed = true;
      break;
    }
    done += *n;
  }
  written_ += static_cast<std::int64_t>(done);
  int percent = -1;
  if (total_ > 0) {
    // Truncated, not rounded: 999 of 1000 bytes is 99, and 100 appears only once the full length
    // is written.
    percent = static_cast<int>(static_cast<double>(written_) * 100.0 / static_cast<double>(total_));
  }
  // `last_` starts at -2, which `percent` cannot be at the first block, so that block is reported
  // whether it gives 0 or -1.
  if (report_ && percent != last_) {
    report_(percent);
    last_ = percent;
  }
  if (failed) return failure;
  return done;
}

Status VerifyDigest(const std::filesystem::path& file, std::string_view expectedHex) {
  // A missing or malformed digest fails before the file is read.
  if (expectedHex.empty()) return Error("更新包缺少 SHA-256 校验值");
  auto expected = DecodeHex32(expectedHex);
  if (!expected) return Error("更新包校验值格式无效");
  auto actual = FileSha256(file);
  if (!actual) return actual.error();
  if (CRYPTO_memcmp(expected->data(), actual->data(), expected->size()) != 0) {
    return Error("更新包 SHA-256 校验失败");
  }
  return {};
}

Result<std::filesystem::path> download(const CancelToken& cancel, const http::Client& client,
                                       const std::filesystem::path& baseFolder,
                                       std::string_view address, std::string_view expectedHash,
                                       ProgressFunc progress, std::int64_t maxBytes) {
  auto url = NormalizeDownloadAddress(address);
  if (!url) return url.error();
  // The name comes from the requested address, so a redirect does not change what the installer is
  // called.
  const std::string name = InstallerFileName(*url, BuildPlatform().packageExtension);
  const std::filesystem::path folder = baseFolder / "update";
  if (Status s = MakeFolder(folder); !s) return s.error();

  TempFile temp;  // removed on every way out until renamed
  std::optional<progressWriter> writer;
  std::int64_t declared = -1;
  http::Request request{.method = "GET",
                        .url = *url,
                        .onHead = [&](const http::Head& head) -> Status {
                          if (head.status < 200 || head.status > 299) {
                            return Error("下载更新返回 HTTP " + std::to_string(head.status));
                          }
                          if (head.contentLength > maxBytes) return TooLarge(maxBytes);
                          // The file is created only after status and length pass, so a refused
                          // response creates none. It sits in the destination folder, which keeps
                          // the later rename within one directory.
                          auto file = TempFile::Create(folder, "download-", ".part");
                          if (!file) return file.error();
                          temp = std::move(*file);
                          declared = head.contentLength;
                          writer.emplace(temp.fd(), head.contentLength, progress);
                          return {};
                        },
                        .sink = [&](std::string_view block) -> Status {
                          const auto after =
                              writer->written() + static_cast<std::int64_t>(block.size());
                          // The total is tested before writing: with a limit of 100 and 90 bytes
                          // written, a block of 20 is refused and the file stays at 90. This
                          // covers responses whose length was not declared.
                          if (after > maxBytes) return TooLarge(maxBytes);
                          if (declared > 0 && after > declared) {
                            return Error("更新包超过服务器声明的长度");
                          }
                          auto n = writer->Write(block);
                          if (!n)
                            return Error::Wrap("write " + temp.path().string() + ": ", n.error());
                          return {};
                        }};
  auto response = client.Perform(request, cancel);
  if (!response) return response.error();
  if (Status s = temp.Close(); !s) return s.error();
  // A cancel that comes after the last block is still honoured here; beyond this point the digest
  // check and the rename run without looking at the token.
  if (cancel.Cancelled()) return Canceled();
  // Without a writer the head callback never got as far as opening the file, so there is nothing
  // to verify.
  if (!writer || writer->written() == 0) return Error("下载的更新包为空");
  // Done before the rename, so a mismatch leaves an installer already stored under that name
  // untouched.
  if (Status s = VerifyDigest(temp.path(), expectedHash); !s) return s.error();

  const std::filesystem::path installer = folder / name;
  if (Status s = platform::files::Rename(temp.path(), installer); !s) {
    return Error::Wrap("rename " + temp.path().string() + ": ", s.error());
  }
  // Reached only after a successful rename; a failed one returns above with the temporary file's
  // cleanup still in force.
  temp.Keep();
  return installer;
}

}  // namespace lunvar::update
