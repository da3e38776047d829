// Included first in every file of the Windows build (cmake/WindowsDeps.cmake):
// the Windows headers once, then the names they map to their ANSI or wide
// functions that this program uses for its own functions are given back.
// Include guards keep a later include (Asio's, for one) from mapping them again.
#pragma once

// Winsock 2 before <windows.h>, which would otherwise bring the old Winsock.
#include <winsock2.h>

#include <windows.h>

#undef CreateFile
#undef ReplaceFile
