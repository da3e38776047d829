// Windows backend of the token vault: not on this build yet (the data
// protection interface comes next). Tokens already in plain form load as
// they are; protecting one reports that it cannot be done here.
#include "platform/vault/vault.hpp"

namespace lunvar::platform::vault {

namespace {
constexpr const char* kNotYet = "此版本的 Windows 程序尚不支持加密保存 Token";
}

Result<std::string> Protect(std::string_view) {
  return Error(kNotYet);
}

Result<std::string> Unprotect(std::string_view) {
  return Error(kNotYet);
}

Result<std::filesystem::path> KeyDirectory() {
  return Error(kNotYet);
}

}  // namespace lunvar::platform::vault
