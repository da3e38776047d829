// Linux backend of the token vault: AES-256-GCM with a random per-user key
// kept under $XDG_DATA_HOME/LunvarDesk (see vault.hpp).
#include "common/strings.hpp"
#include "platform/vault/vault.hpp"

#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include <boost/system/error_code.hpp>

#include "platform/files/files.hpp"
#include "platform/vault/protected_form.hpp"

namespace lunvar::platform::vault {
namespace fs = std::filesystem;
namespace files = lunvar::platform::files;
using detail::kMaxPlain;

namespace {

// Encrypts and decrypts tokens with one key kept in a file. Protect gets the key from
// LoadOrCreateKey, which makes one when the file is missing, then fills a single buffer with
// nonce, ciphertext and tag and passes it to detail::Encode. Unprotect goes the other way through
// detail::Decode and only reads the key, so a missing file is an error there. No key stays in
// memory between calls; when two processes create one at once, link(2) settles whose key counts.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr char kKeyFile[] = "token.key";

// The key bytes, wiped when dropped.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = default;
  Key& operator=(const Key&) = default;
  // Each copy wipes its own bytes. A plain memset on memory about to go could be optimised away;
  // OPENSSL_cleanse is not.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- folders and the key file ----

Status Random(unsigned char* out, size_t n) {
  // RAND_bytes reports success as 1. The cast to int loses nothing, since the callers here ask for
  // 32 bytes at most.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Error("系统随机数源不可用");
  return {};
}

// Reads the key file. nullopt: the file does not exist.
Result<std::optional<Key>> ReadKey(const fs::path& path) {
  files::ReadFault fault{};
  auto data = files::ReadFile(path, kKeySize + 1, &fault);
  if (!data) {
    if (fault == files::ReadFault::Missing) return std::optional<Key>();
    // A file that is too large falls through without data, so it gets the same "not 32 bytes"
    // error as one that is too short.
    if (fault != files::ReadFault::TooLarge)
      return Error::Wrap("无法读取 Token 密钥 " + path.string() + ": ", data.error());
  }
  const bool valid = data && data->size() == kKeySize;
  Key key;
  if (valid) std::copy_n(data->begin(), kKeySize, key.bytes.begin());
  // The file's buffer is wiped before either return; from here on the bytes live only in Key
  // objects.
  if (data) OPENSSL_cleanse(data->data(), data->size());
  if (!valid) return Error("Token 密钥文件无效（应为 32 字节）: " + path.string());
  return std::optional<Key>(key);
}

// Writes `key` into a new file `path` (exclusive, mode 0600), synced; a
// failure leaves no file. `exists`: the file was there already.
Status WriteNewKeyFile(const fs::path& path, const Key& key, bool& exists) {
  Status s = files::CreateFile(
      path, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size()));
  // Lets LoadOrCreateKey tell a key another process has just made, which it then reads, from a
  // real failure.
  exists = !s && files::AlreadyExists(s.error());
  if (!s) return Error::Wrap("无法创建 Token 密钥 " + path.string() + ": ", s.error());
  return {};
}


Result<fs::path> KeyPath() {
  auto dir = KeyDirectory();
  if (!dir) return dir.error();
  return *dir / kKeyFile;
}

// The existing key, or a new one published atomically.
Result<Key> LoadOrCreateKey() {
  auto dir = KeyDirectory();
  if (!dir) return dir.error();
  const fs::path path = *dir / kKeyFile;
  // Only a missing file leads to a new key. One that is unreadable or of the wrong size ends the
  // call here.
  if (auto existing = ReadKey(path); !existing) {
    return existing.error();
  } else if (existing->has_value()) {
    return **existing;
  }
  if (Status s = files::MakePrivateFolder(*dir); !s)
    return Error::Wrap("无法创建 Token 密钥目录 ", s.error());

  Key key;
  if (Status s = Random(key.bytes.data(), key.bytes.size()); !s) return s.error();
  unsigned char tag[8];
  if (Status s = Random(tag, sizeof tag); !s) return s.error();
  // The random part, 16 hex digits, keeps processes off each other's temporary files. The file
  // sits in the key's own folder because a hard link can't cross file systems.
  const fs::path tmp = *dir / (std::string(kKeyFile) + "." + HexLower(tag, sizeof tag) + ".tmp");

  bool exists = false;
  if (Status s = WriteNewKeyFile(tmp, key, exists); !s) return s.error();
  // link(2) publishes the complete file, or fails with EEXIST when another
  // process published its key first: then that key is the one to use.
  const int rc = ::link(tmp.c_str(), path.c_str());
  // Saved before unlink, which may overwrite errno.
  const int link_err = rc == 0 ? 0 : errno;
  ::unlink(tmp.c_str());
  if (rc == 0) return key;
  if (link_err != EEXIST) {
    // A file system without hard links: create the file itself exclusively.
    Status s = WriteNewKeyFile(path, key, exists);
    if (s) return key;
    if (!exists) return s.error();
  }
  auto winner = ReadKey(path);
  if (!winner) return winner.error();
  if (!winner->has_value()) return Error("Token 密钥文件刚被删除: " + path.string());
  return **winner;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

Result<fs::path> KeyDirectory() {
  auto data = files::UserFolder(files::Folder::Data);
  if (!data) return Error::Wrap("无法确定用户数据目录: ", data.error());
  return *data / "LunvarDesk";
}

Result<std::string> Protect(std::string_view plain) {
  if (plain.size() > kMaxPlain) return Error("Token 过长，无法加密");
  auto key = LoadOrCreateKey();
  if (!key) return key.error();

  // GCM ciphertext is as long as the plain text: a 10-byte token takes 12 + 10 + 16 = 38 bytes,
  // with the ciphertext at offset 12 and the tag at 22.
  std::vector<unsigned char> blob(kNonceSize + plain.size() + kTagSize);
  if (Status s = Random(blob.data(), kNonceSize); !s) return s.error();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  unsigned char* out = blob.data() + kNonceSize;
  // The order matters: cipher, nonce length, key and nonce, prefix, token. The null output pointer
  // marks the prefix as associated data, which is authenticated but not stored, and the first
  // failure skips the remaining calls.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->bytes.data(), blob.data()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                              reinterpret_cast<const unsigned char*>(kPrefix.data()),
                              static_cast<int>(kPrefix.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, in, static_cast<int>(plain.size())) == 1;
  int tail = 0;
  // The tag exists only after the final step, so it is fetched last.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
       static_cast<size_t>(len + tail) == plain.size() &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                           blob.data() + kNonceSize + plain.size()) == 1;
  if (!ok) return Error("Token 加密失败");
  std::string text = detail::Encode(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  return text;
}

Result<std::string> Unprotect(std::string_view text) {
  // The least size, 28 bytes, is an empty token's nonce and tag; it also keeps the subtraction for
  // the ciphertext size below from wrapping.
  auto blob = detail::Decode(text, kNonceSize + kTagSize, kMaxPlain + kNonceSize + kTagSize);
  if (!blob) return blob.error();
  auto path = KeyPath();
  if (!path) return path.error();
  auto key = ReadKey(*path);
  if (!key) return key.error();
  if (!key->has_value()) return Error("本机没有 Token 密钥: " + path->string());

  const size_t size = blob->size() - kNonceSize - kTagSize;
  std::string plain(size, '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int len = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, (*key)->bytes.data(), blob->data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                        reinterpret_cast<const unsigned char*>(kPrefix.data()),
                        static_cast<int>(kPrefix.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &len, blob->data() + kNonceSize, static_cast<int>(size)) ==
          1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                          blob->data() + kNonceSize + size) == 1;
  if (!ok) return Error("Token 解密失败");
  int tail = 0;
  // The tag is checked here. Until then the decrypted bytes are unproven, so on a mismatch they
  // are wiped and not returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Error(std::string(detail::kCannotRecover));
  }
  return plain;
}

}  // namespace lunvar::platform::vault
