// Windows backend of the token vault: the system's data protection interface
// in user scope (CryptProtectData), so only this user on this machine can
// recover the token. The system keeps the key; the blob it gives is written
// in the same text form as on every OS (protected_form.hpp).
#include <windows.h>

#include <dpapi.h>

#include <string>
#include <vector>

#include "platform/vault/protected_form.hpp"
#include "platform/vault/vault.hpp"

namespace lunvar::platform::vault {
namespace fs = std::filesystem;

namespace {

// A blob is the plain text plus the system's header, salt and check value;
// a few KiB cover those.
constexpr std::size_t kMaxBlob = detail::kMaxPlain + 4096;

// Binds the blob to this program's texts: another program of the same user
// that asks the system without these bytes cannot open it.
DATA_BLOB Entropy() {
  return {static_cast<DWORD>(kPrefix.size()),
          reinterpret_cast<BYTE*>(const_cast<char*>(kPrefix.data()))};
}

// The output of the data protection calls, wiped and freed when dropped.
struct SystemBlob {
  DATA_BLOB blob{0, nullptr};
  SystemBlob() = default;
  SystemBlob(const SystemBlob&) = delete;
  SystemBlob& operator=(const SystemBlob&) = delete;
  ~SystemBlob() {
    if (blob.pbData == nullptr) return;
    ::SecureZeroMemory(blob.pbData, blob.cbData);
    ::LocalFree(blob.pbData);
  }
};

}  // namespace

Result<std::string> Protect(std::string_view plain) {
  if (plain.size() > detail::kMaxPlain) return Error("Token 过长，无法加密");
  BYTE none = 0;  // the call wants a buffer even for an empty text
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               plain.empty() ? &none : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB entropy = Entropy();
  SystemBlob out;
  if (!::CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out.blob)) {
    return Error("Token 加密失败: 系统数据保护接口错误 " + std::to_string(::GetLastError()));
  }
  const std::vector<unsigned char> blob(out.blob.pbData, out.blob.pbData + out.blob.cbData);
  return detail::Encode(blob);
}

Result<std::string> Unprotect(std::string_view text) {
  auto blob = detail::Decode(text, 1, kMaxBlob);
  if (!blob) return blob.error();
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  DATA_BLOB entropy = Entropy();
  SystemBlob out;
  // Another user's or machine's blob, another program's, or a damaged one.
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out.blob)) {
    return Error(std::string(detail::kCannotRecover));
  }
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

Result<fs::path> KeyDirectory() {
  return Error("Windows 下 Token 的密钥由系统的数据保护接口保管，没有密钥目录");
}

}  // namespace lunvar::platform::vault
