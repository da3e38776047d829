/*
 * Shows a page in an Edge app window whose process can be waited on, and falls back to the default
 * browser. Open looks Edge up in the registry, builds the command line and stores the process
 * handle and id; Close and Raise use the id to pick that process's windows out of all top-level
 * ones. Open sets the two fields together and Ended clears them together, so a null handle means
 * no window of ours.
 */
#include "platform/shell/app_window_windows.hpp"

#include <shellapi.h>

#include <cstdio>

#include "platform/files/files.hpp"
#include "platform/files/utf16.hpp"

namespace lunvar::platform::shell {

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kEdgeKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
constexpr int kWidth = 1200;
constexpr int kHeight = 800;

// Open returns nothing, so its failures are told only here.
void Report(const std::string& text) {
  std::fprintf(stderr, "lunvar-desk: window: %s\n", text.c_str());
}

// RRF_RT_REG_SZ takes an expandable value too, expanded.
std::optional<fs::path> RegisteredPath(HKEY root) {
  DWORD bytes = 0;
  if (::RegGetValueW(root, kEdgeKey, nullptr, RRF_RT_REG_SZ, nullptr,
                     nullptr, &bytes) != ERROR_SUCCESS ||
      bytes < sizeof(wchar_t))
    return std::nullopt;
  std::wstring value(bytes / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(root, kEdgeKey, nullptr, RRF_RT_REG_SZ, nullptr,
                     value.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  // The size counts the terminating null: C:\e arrives as 10 bytes, 5 characters, and is cut to 4
  // here.
  value.resize(::wcsnlen(value.c_str(), value.size()));
  // A value written with quotes around the path.
  if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
    value = value.substr(1, value.size() - 2);
  if (value.empty()) return std::nullopt;
  const DWORD attributes = ::GetFileAttributesW(value.c_str());
  // A missing file or a folder counts as not registered, which lets FindEdge go on from the user's
  // key to the machine's.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return fs::path(value);
}

BOOL CALLBACK CloseWindowOf(HWND window, LPARAM process) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // Posting does not wait for the window to react; AppWindow::Close waits on the process instead.
  // Returning TRUE goes on to the process's other windows.
  if (owner == static_cast<DWORD>(process) && ::IsWindowVisible(window))
    ::PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

BOOL CALLBACK RaiseWindowOf(HWND window, LPARAM process) {
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // Owned windows, such as dialogs, are passed over so that a main window is raised.
  if (owner != static_cast<DWORD>(process) || !::IsWindowVisible(window) ||
      ::GetWindow(window, GW_OWNER) != nullptr)
    return TRUE;
  // SetForegroundWindow alone would leave a minimised window minimised.
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return FALSE;  // the first main window is enough
}

}  // namespace

std::vector<std::string> AppWindowArguments(const std::string& url, const fs::path& profile) {
  return {"--app=" + url,
          "--user-data-dir=" + files::Narrow(profile.wstring()),
          "--window-size=" + std::to_string(kWidth) + "," + std::to_string(kHeight),
          "--no-first-run",
          "--no-default-browser-check"};
}

std::optional<std::wstring> QuotedCommandLine(const fs::path& program,
                                              const std::vector<std::string>& arguments) {
  std::vector<std::wstring> parts{program.wstring()};
  for (const auto& a : arguments) parts.push_back(files::Widen(a));
  std::wstring line;
  for (const auto& part : parts) {
    // Nothing is escaped here: a final backslash would make the closing quote a literal one and
    // run this part into the next.
    if (part.find(L'"') != std::wstring::npos || (!part.empty() && part.back() == L'\\'))
      return std::nullopt;
    if (!line.empty()) line += L' ';
    line += L'"' + part + L'"';
  }
  return line;
}

std::optional<fs::path> FindEdge() {
  if (auto user = RegisteredPath(HKEY_CURRENT_USER)) return user;
  return RegisteredPath(HKEY_LOCAL_MACHINE);
}

Result<fs::path> AppWindowProfile() {
  auto data = files::UserFolder(files::Folder::Data);
  if (!data) return data.error();
  return *data / "LunvarDesk" / "window";
}

// Gives up the handle only; a window still open stays open.
AppWindow::~AppWindow() {
  if (process_) ::CloseHandle(process_);
}

void AppWindow::Open(const std::string& url) {
  // While a process handle is held, a second Open raises the window and ignores the new url.
  if (process_) return Raise();
  const auto edge = FindEdge();
  auto profile = AppWindowProfile();
  if (edge && profile) {
    // A folder that cannot be made is reported, yet Edge is still tried.
    if (Status made = files::MakeFolders(*profile); !made) Report("profile folder: " + made.error().text());
    if (auto line = QuotedCommandLine(*edge, AppWindowArguments(url, *profile))) {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      if (::CreateProcessW(edge->wstring().c_str(), line->data(), nullptr, nullptr, FALSE,
                           CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
        processId_ = info.dwProcessId;
        // Its first window may come to the front although we are in the background.
        ::AllowSetForegroundWindow(processId_);
        return;
      }
      Report("Edge did not start: error " + std::to_string(::GetLastError()));
    }
  } else if (!profile) {
    Report("no profile folder: " + profile.error().text());
  }
  // The default browser: a tab of a browser that is not ours to wait on.
  const std::wstring wide = files::Widen(url);
  // ShellExecuteW signals success with a value above 32. No process handle is kept, so a further
  // Open starts the browser again.
  const auto done = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (done <= 32) Report("no browser opened the interface: error " + std::to_string(done));
}

void AppWindow::Ended() {
  // The handle is invalid afterwards, so waiting on it must be over. A second call does nothing.
  if (process_) ::CloseHandle(process_);
  process_ = nullptr;
  processId_ = 0;
}

// Asks the window to close as its close button would, and ends the process
// when it does not go within the grace period.
void AppWindow::Close() {
  if (!process_) return;
  ::EnumWindows(CloseWindowOf, static_cast<LPARAM>(processId_));
  // The wait ends as soon as the process exits, or after 3000 ms by default; a forced end is given
  // the same time again.
  if (::WaitForSingleObject(process_, closeGraceMs_) != WAIT_OBJECT_0) {
    ::TerminateProcess(process_, 0);
    ::WaitForSingleObject(process_, closeGraceMs_);
  }
  Ended();
}

void AppWindow::Raise() {
  if (processId_) ::EnumWindows(RaiseWindowOf, static_cast<LPARAM>(processId_));
}

}  // namespace lunvar::platform::shell
