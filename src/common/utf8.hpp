// UTF-8 validity, shared by everything that must refuse other bytes (desktop
// entries, imported configuration texts).
#pragma once

#include <string_view>

namespace lunvar {

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view text);

}  // namespace lunvar
