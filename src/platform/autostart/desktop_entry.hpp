// The text of the XDG autostart entry, kept apart from the file handling so
// that the quoting rules can be tested on their own.
#pragma once

#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace lunvar::platform::autostart {

// One argument of an Exec line: always in double quotes, with the four
// characters that keep a meaning inside them (" ` $ \) escaped by a
// backslash and '%' doubled so it is not read as a field code.
std::string QuoteExecArg(std::string_view arg);

// Escapes a value of type string for a desktop entry: backslash, line feed,
// tab and carriage return become \\, \n, \t and \r.
std::string EscapeValue(std::string_view value);

// The whole entry that starts `exe --config configPath` at logon.
std::string DesktopEntry(std::string_view exe, std::string_view configPath);

// Whether text is valid UTF-8 (a desktop entry must be).
using lunvar::ValidUTF8;

}  // namespace lunvar::platform::autostart
