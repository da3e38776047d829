// Internal to the config library: the token's way through the vault.
#pragma once

#include <string>

namespace lunvar::config::detail {

// Recovers a protected token in place (a plain one is left as it is). When it
// cannot be recovered the token becomes empty and the notice for the log is
// returned (kTokenLostNotice + the vault's reason); otherwise an empty text.
std::string RecoverToken(std::string& token);

}  // namespace lunvar::config::detail
