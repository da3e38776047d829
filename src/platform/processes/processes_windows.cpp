// Windows backend of the processes facility (see processes.hpp).
#include <windows.h>

#include <shellapi.h>

#include <boost/system/error_code.hpp>

#include "platform/files/utf16.hpp"
#include "platform/processes/processes.hpp"

namespace lunvar::platform::processes {
namespace fs = std::filesystem;

namespace {

Error LastError() {
  return Error::FromCode(boost::system::error_code(static_cast<int>(::GetLastError()),
                                                   boost::system::system_category()));
}

// One argument as CommandLineToArgvW reads it back: quoted when it holds
// blanks or quotes, backslashes doubled before a quote.
std::wstring Quote(const std::wstring& arg) {
  // An empty argument is quoted too, since without quotes it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1, the last one escaping the quote: a\"b turns into
    // "a\\\"b". Before another character their number stays the same.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

}  // namespace

Result<fs::path> CurrentExecutable() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Error::Wrap("GetModuleFileNameW: ", LastError());
    // A result equal to the buffer size means the path was cut, so the buffer doubles and the call
    // is repeated: 260 characters, then 520.
    if (n < buffer.size()) return fs::path(buffer.substr(0, n));
    buffer.resize(buffer.size() * 2);
  }
}

std::vector<std::string> Arguments(int, char**) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (wide == nullptr) return out;
  // Index 0 is the program's name. The strings are copied out before the array is freed.
  for (int i = 1; i < count; ++i) out.push_back(files::Narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

long CurrentId() {
  return static_cast<long>(::GetCurrentProcessId());
}

bool RunsAsRoot() {
  return false;
}

Result<long> StartDetached(const fs::path& program, const std::vector<std::string>& arguments) {
  // The program comes first because the new process reads its arguments from index 1.
  // CreateProcessW may write into the command line, so it gets a mutable string.
  std::wstring line = Quote(program.wstring());
  for (const auto& a : arguments) line += L" " + Quote(files::Widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  // Its first window, if it makes one, starts hidden.
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  // No inherited handles; no console window; a process group of its own.
  if (!::CreateProcessW(program.wstring().c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        nullptr, nullptr, &startup, &info))
    return Error::Wrap("start " + files::Narrow(program.wstring()) + ": ", LastError());
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  // Closing the two handles does not end the program, but its id may be reused once it exits.
  return static_cast<long>(info.dwProcessId);
}

}  // namespace lunvar::platform::processes
