// Stands in for the browser in the app window's tests: writes the arguments
// it was given, one per line in UTF-8, to the file named by
// LUNVAR_FAKE_BROWSER_OUT, then stays until it is ended (or, with
// LUNVAR_FAKE_BROWSER_EXIT set, ends at once as a closed window would).
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>

#include "platform/files/utf16.hpp"

int main() {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  const wchar_t* out = ::_wgetenv(L"LUNVAR_FAKE_BROWSER_OUT");
  if (args && out) {
    std::string text;
    for (int i = 1; i < count; ++i) text += lunvar::platform::files::Narrow(args[i]) + "\n";
    if (FILE* f = ::_wfopen(out, L"wb")) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
  }
  if (::_wgetenv(L"LUNVAR_FAKE_BROWSER_EXIT")) return 0;
  ::Sleep(INFINITE);
  return 0;
}
