// The Windows autostart entry: the value "LunvarDesk" of the current user's
// Run key, which Windows starts at logon. Kept apart from the registry calls
// so that the command line can be tested on its own.
#pragma once

#include <string>
#include <string_view>

namespace lunvar::platform::autostart {

// Under HKEY_CURRENT_USER.
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr wchar_t kRunValue[] = L"LunvarDesk";

// "<exe>" --config "<config>". Windows paths cannot hold a double quote, so
// neither is escaped; Set refuses paths that hold one.
std::wstring RunCommand(std::wstring_view exe, std::wstring_view config);

}  // namespace lunvar::platform::autostart
