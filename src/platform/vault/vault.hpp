// Token protection: the per-user data-protection facility, behind
// one small interface. Only the same user on the same machine can recover a
// protected text. One backend per OS; both write "lvp1:" + base64(blob)
// (protected_form.hpp), so a text of the other OS is refused like a foreign one.
//
// Linux backend:
// - cipher: AES-256-GCM (OpenSSL EVP), a fresh random 96-bit nonce per
//   Protect, 128-bit tag, the version prefix "lvp1:" as associated data;
// - protected text: "lvp1:" + base64(nonce 12 | ciphertext | tag 16), standard
//   alphabet with padding. Account tokens are alphanumeric and so never hold
//   a colon: no plain token can be mistaken for a protected one;
// - key: 32 random bytes (RAND_bytes) in the file `token.key` of the folder
//   KeyDirectory() (folder 0700, file 0600), created on first Protect. It is
//   published with link(2) from a complete temporary file, so two processes
//   that race to create it end up sharing one key (the loser reads the
//   winner's). Unprotect never creates a key.
//
// Windows backend (vault_windows.cpp): the blob of CryptProtectData in user
// scope without any prompt, with the prefix "lvp1:" as its additional entropy;
// the system keeps the key.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::platform::vault {

// The version prefix of texts written by Protect.
inline constexpr std::string_view kPrefix = "lvp1:";

// Protects `plain` for the current user and returns the protected text.
Result<std::string> Protect(std::string_view plain);

// Recovers the plain text from a text Protect wrote for this user. Fails
// (never throws) when the text is malformed, of an unknown version, or
// cannot be recovered here (no key, another user's or machine's key, tampering).
Result<std::string> Unprotect(std::string_view text);

// True when `text` is in protected form: "lvp" + decimal version + ":" (a
// later version's text is recognised too, and Unprotect reports it unknown).
bool IsProtected(std::string_view text);

// The folder that holds the key: LunvarDesk in the user's data folder
// (platform::files: $XDG_DATA_HOME, else ~/.local/share); an error when there
// is none. Tests point it elsewhere with XDG_DATA_HOME. On Windows there is
// no key file of ours: an error.
Result<std::filesystem::path> KeyDirectory();

}  // namespace lunvar::platform::vault
