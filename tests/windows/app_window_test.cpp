// The Windows window: Edge's app-window command line, finding Edge by its
// registered path, starting and closing that window (a stand-in browser),
// and the window's life as the hooks see it (a fake browser).
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/utf16.hpp"
#include "platform/shell/app_window_windows.hpp"
#include "platform/shell/browser_shell_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace lunvar;
using namespace lunvar::platform::shell;
using platform::files::Narrow;
using platform::files::Widen;

// The program path is the key's default value, which is why EdgeRegistration writes with a null
// value name.
constexpr wchar_t kEdgeKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
const std::string kUrl = "http://127.0.0.1:51234/?key=00112233445566778899aabbccddeeff";

// Splits a command line by Windows' own rules, to show what a started program would receive.
// CommandLineToArgvW returns a single block, so one LocalFree releases the array and its strings.
std::vector<std::string> ReadBack(const std::wstring& line) {
  int count = 0;
  LPWSTR* args = ::CommandLineToArgvW(line.c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(Narrow(args[i]));
  ::LocalFree(args);
  return out;
}

// A folder of its own under the temporary folder, with a blank and Chinese
// characters in its name; removed afterwards.
struct ScratchFolder {
  fs::path path;
  // The process id keeps parallel runs apart. Within one process the name is always the same, so
  // two of these must not be alive at once.
  ScratchFolder() {
    path = fs::temp_directory_path() / fs::path(Widen("lunvar 窗口测试 " + std::to_string(::GetCurrentProcessId())));
    fs::create_directories(path);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// Registers `value` as Edge's path for this user while it lives.
struct EdgeRegistration {
  // The current user's hive can be written without administrator rights. The size passed is in
  // bytes and includes the closing null, as REG_SZ requires.
  explicit EdgeRegistration(const std::wstring& value) {
    HKEY key = nullptr;
    ::RegCreateKeyExW(HKEY_CURRENT_USER, kEdgeKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(key);
  }
  // Removes the whole key, so registrations in consecutive blocks do not see each other.
  ~EdgeRegistration() { ::RegDeleteKeyW(HKEY_CURRENT_USER, kEdgeKey); }
};

TEST(AppWindowCommandLine, OpensThePageWithItsKeyInAnAppWindowWithOurProfile) {
  const fs::path profile = fs::path(Widen("C:\\Users\\李 雷\\AppData\\Local\\LunvarDesk\\window"));
  const auto args = AppWindowArguments(kUrl, profile);
  EXPECT_EQ(args, (std::vector<std::string>{
                      "--app=" + kUrl,
                      "--user-data-dir=C:\\Users\\李 雷\\AppData\\Local\\LunvarDesk\\window",
                      "--window-size=1200,800", "--no-first-run", "--no-default-browser-check"}));

  const fs::path edge = L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
  auto line = QuotedCommandLine(edge, args);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(Widen("\"--app=" + kUrl + "\"")), std::wstring::npos) << Narrow(*line);
  // The program itself is argument zero on the line read back, so it goes in front of the expected
  // arguments.
  std::vector<std::string> all{Narrow(edge.wstring())};
  all.insert(all.end(), args.begin(), args.end());
  EXPECT_EQ(ReadBack(*line), all);
}

// A quote inside a part would end its quoting early and let the rest become further arguments. A
// backslash at the end would stand right before the closing quote, and Windows reads that pair as
// a literal quote, so the part would run on into the next one.
TEST(AppWindowCommandLine, RefusesPartsThatWouldNotReadBackAsTheyAre) {
  const fs::path edge = L"C:\\Edge\\msedge.exe";
  EXPECT_FALSE(QuotedCommandLine(edge, {"--app=http://x/\"evil"}).has_value());
  EXPECT_FALSE(QuotedCommandLine(edge, {"--user-data-dir=C:\\profile\\"}).has_value());
  EXPECT_FALSE(QuotedCommandLine(L"C:\\Edge\\\"msedge.exe", {}).has_value());
}

TEST(FindEdge, TakesTheRegisteredPathOnlyWhenTheFileIsThere) {
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kEdgeKey);
  // The last two blocks expect no result at all, which cannot hold if Edge is found without this
  // user's key.
  ASSERT_FALSE(FindEdge().has_value()) << "this Wine prefix has Edge registered";

  ScratchFolder dir;
  const fs::path exe = dir.path / "msedge.exe";
  // Only the file's presence matters here; it is never started.
  std::ofstream(exe) << "MZ";
  {
    // Each registration lives in its own block, so it is gone before the next one is written.
    EdgeRegistration reg(exe.wstring());
    auto found = FindEdge();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->wstring(), exe.wstring());
  }
  {
    EdgeRegistration reg(L"\"" + exe.wstring() + L"\"");  // written with quotes
    auto found = FindEdge();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->wstring(), exe.wstring());
  }
  {
    EdgeRegistration reg((dir.path / "gone.exe").wstring());
    EXPECT_FALSE(FindEdge().has_value());
  }
  {
    EdgeRegistration reg(dir.path.wstring());  // a folder
    EXPECT_FALSE(FindEdge().has_value());
  }
}

// The stand-in browser, copied into a folder with a blank and Chinese
// characters and registered as Edge.
fs::path StandInBrowser() {
  // The helper is looked up beside this test program, not in the current folder, so the test can
  // be started from anywhere.
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / "helpers" / "fake_browser.exe";
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AppWindow, StartsTheRegisteredEdgeWithTheAppWindowArgumentsAndClosesIt) {
  ASSERT_TRUE(fs::exists(StandInBrowser())) << StandInBrowser();
  ScratchFolder dir;
  const fs::path edge = dir.path / "Edge 浏览器" / "msedge.exe";
  fs::create_directories(edge.parent_path());
  fs::copy_file(StandInBrowser(), edge);
  const fs::path out = dir.path / "args.txt";
  ::SetEnvironmentVariableW(L"LUNVAR_FAKE_BROWSER_OUT", out.wstring().c_str());
  ::SetEnvironmentVariableW(L"LOCALAPPDATA", dir.path.wstring().c_str());
  // Declared after the folder and before the window, so on leaving the test the window goes first,
  // then the registration, then the files.
  EdgeRegistration reg(edge.wstring());

  AppWindow window(0);
  window.Open(kUrl);
  ASSERT_NE(window.Process(), nullptr);
  // The stand-in writes its arguments and stays, as a window would.
  for (int i = 0; i < 200 && ReadAll(out).empty(); ++i) ::Sleep(50);
  // The polling above gives up after 200 rounds of 50 ms, that is 10 seconds; the comparison below
  // then fails on empty text instead of hanging.
  const fs::path profile = dir.path / "LunvarDesk" / "window";
  std::string want;
  for (const auto& a : AppWindowArguments(kUrl, profile)) want += a + "\n";
  EXPECT_EQ(ReadAll(out), want);
  EXPECT_TRUE(fs::is_directory(profile));
  // A wait of zero only asks for the state: a timeout means that the process is still running.
  EXPECT_EQ(::WaitForSingleObject(window.Process(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // Opening it again while it is open starts no second one.
  HANDLE first = window.Process();
  window.Open(kUrl);
  EXPECT_EQ(window.Process(), first);

  // Close drops the window's own handle, so a second one is needed to see the process end.
  // SYNCHRONIZE is all the access a wait needs.
  HANDLE process = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), window.Process(), ::GetCurrentProcess(), &process,
                    SYNCHRONIZE, FALSE, 0);
  window.Close();
  EXPECT_EQ(window.Process(), nullptr);
  EXPECT_EQ(::WaitForSingleObject(process, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  ::CloseHandle(process);
  ::SetEnvironmentVariableW(L"LUNVAR_FAKE_BROWSER_OUT", nullptr);
}

// ---- the window's life, with a fake browser ----

// Waits (with a generous limit against a hang) until `done` holds.
template <class F>
bool WaitUntil(std::mutex& mu, std::condition_variable& cv, F done) {
  // `done` runs with `mu` held, so it has to read the fields directly; calling opened() or
  // checks() on the same object would lock the mutex twice. Returns false if the condition still
  // does not hold after 30 seconds.
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(30), done);
}

// A non-null `process` means that a window is open. The shell's thread calls the Browser methods
// while the test thread waits on `cv`, so each change of state is made under `mu` and announced,
// except in UserCloses, where the event itself is the signal.
struct FakeBrowser final : Browser {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> urls;  // one per window opened
  int closes = 0;
  int raises = 0;
  HANDLE process = nullptr;  // an event standing in for the window's process

  ~FakeBrowser() override {
    if (process) ::CloseHandle(process);
  }
  void Open(const std::string& url) override {
    std::lock_guard lock(mu);
    // With a window already open this counts as bringing it forward, so `urls` grows only for new
    // windows.
    if (process) {
      ++raises;
    } else {
      urls.push_back(url);
      // Manual reset and not signalled: it looks like a running process, and once set it stays set
      // for each later wait, as an ended process does.
      process = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    cv.notify_all();
  }
  HANDLE Process() const override { return process; }
  void Ended() override {
    std::lock_guard lock(mu);
    ::CloseHandle(process);
    process = nullptr;
    cv.notify_all();
  }
  void Close() override {
    std::lock_guard lock(mu);
    ++closes;
    // Close can arrive when the window is already gone, so there may be no handle to release.
    if (process) ::CloseHandle(process);
    process = nullptr;
    cv.notify_all();
  }
  void Raise() override {}
  // The user closes the window.
  void UserCloses() {
    // Only signals the end. `process` stays non-null until the shell notices and calls back, and
    // that is what the tests wait for.
    std::lock_guard lock(mu);
    ::SetEvent(process);
  }
  std::size_t opened() {
    std::lock_guard lock(mu);
    return urls.size();
  }
};

// The application side as desktop::App answers: a close keeps running
// (hiding the window) while `trayReady`, unless it is quitting.
struct FakeHooks final : WindowHooks {
  std::mutex mu;
  std::condition_variable cv;
  desktop::Shell* shell = nullptr;
  // Atomic because the test thread changes these flags while the shell's thread reads them in
  // BeforeClose.
  std::atomic<bool> trayReady{true};
  std::atomic<bool> quitting{false};
  int closeChecks = 0;
  int secondLaunches = 0;
  int shutdowns = 0;

  void Startup(desktop::Shell* s) override {
    std::lock_guard lock(mu);
    shell = s;
    cv.notify_all();
  }
  // Returning true keeps the program running, false lets it end. Hide is called with `mu` held, so
  // it must not lead straight back into a hook that locks `mu`.
  bool BeforeClose() override {
    std::lock_guard lock(mu);
    ++closeChecks;
    cv.notify_all();
    if (quitting || !trayReady) return false;
    shell->Hide();
    return true;
  }
  void Shutdown() override {
    // Sends no notification: the tests read this count only after joining the shell's thread.
    std::lock_guard lock(mu);
    ++shutdowns;
  }
  void SecondLaunch() override {
    std::lock_guard lock(mu);
    ++secondLaunches;
    cv.notify_all();
    // Before Startup has run there is no shell to show, so the launch is only counted.
    if (shell) {
      shell->Restore();
      shell->Show();
    }
  }
  void Call(std::string, boost::json::array, std::function<void(Result<boost::json::value>)> done) override {
    done(boost::json::value(nullptr));
  }
  // Gives null if Startup has not come within WaitUntil's limit. Later calls return at once, since
  // the pointer is never cleared.
  desktop::Shell* WaitForShell() {
    WaitUntil(mu, cv, [&] { return shell != nullptr; });
    return shell;
  }
  int checks() {
    std::lock_guard lock(mu);
    return closeChecks;
  }
};

TEST(BrowserShell, ClosingTheWindowKeepsTheProgramInTheTrayAndShowOpensItAgain) {
  FakeHooks hooks;
  FakeBrowser browser;
  Status result;
  // RunBrowserShell returns only when the program ends, so it needs its own thread. `result` may
  // be read only after the join. The empty third argument means that no later launches are
  // listened for.
  std::thread run([&] { result = RunBrowserShell(hooks, browser, {}); });
  desktop::Shell* shell = hooks.WaitForShell();
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.urls.size() == 1; }));
  // The page is served on loopback with its access key.
  EXPECT_EQ(browser.urls[0].rfind("http://127.0.0.1:", 0), 0u) << browser.urls[0];
  EXPECT_NE(browser.urls[0].find("/?key="), std::string::npos);

  browser.UserCloses();
  // First the hook is asked, then the window's process is given up; waiting for both makes sure
  // that Show below meets a closed window.
  ASSERT_TRUE(WaitUntil(hooks.mu, hooks.cv, [&] { return hooks.closeChecks == 1; }));
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.process == nullptr; }));

  shell->Show();  // the tray's "打开Lunvar"
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.urls.size() == 2; }));
  // The same address and key, so the page kept being served while no window was open.
  EXPECT_EQ(browser.urls[1], browser.urls[0]);

  // Must be set before the request. Otherwise BeforeClose would hide the window and return true,
  // and the join would wait without end.
  hooks.quitting = true;  // the tray's "退出"
  shell->RequestQuit();
  run.join();
  EXPECT_TRUE(result);
  // One check for the user's close and one for the quit request.
  EXPECT_EQ(hooks.checks(), 2);
  EXPECT_EQ(hooks.shutdowns, 1);
  EXPECT_EQ(browser.process, nullptr);  // the window went with the program
  EXPECT_GE(browser.closes, 1);
}

TEST(BrowserShell, ClosingTheWindowWithoutATrayEndsTheProgram) {
  FakeHooks hooks;
  hooks.trayReady = false;
  FakeBrowser browser;
  Status result;
  std::thread run([&] { result = RunBrowserShell(hooks, browser, {}); });
  ASSERT_NE(hooks.WaitForShell(), nullptr);
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.urls.size() == 1; }));
  browser.UserCloses();
  // No quit is requested here: the declined BeforeClose has to end the shell by itself, or this
  // join hangs.
  run.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(hooks.checks(), 1);
  EXPECT_EQ(hooks.shutdowns, 1);
  EXPECT_EQ(browser.opened(), 1u);
}

TEST(BrowserShell, AQuitRequestThatIsDeclinedHidesTheWindow) {
  FakeHooks hooks;
  FakeBrowser browser;
  Status result;
  std::thread run([&] { result = RunBrowserShell(hooks, browser, {}); });
  desktop::Shell* shell = hooks.WaitForShell();
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.urls.size() == 1; }));
  shell->RequestQuit();  // the tray is ready: the window is hidden, the program goes on
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return browser.process == nullptr; }));
  // Read through the locking accessor, because the shell's thread is still running at this point.
  EXPECT_EQ(hooks.checks(), 1);
  hooks.quitting = true;
  shell->RequestQuit();
  run.join();
  EXPECT_EQ(hooks.shutdowns, 1);
}

TEST(BrowserShell, ASecondLaunchBringsTheWindowBack) {
  FakeHooks hooks;
  FakeBrowser browser;
  std::atomic<int> knocks{1};  // one later launch knocks
  // The first call takes the counter from 1 to 0 and reports a launch; later calls find 0 or less
  // and report none. They sleep 20 ms at most, however long the shell wants to wait, so that
  // quitting stays quick.
  KnockWait wait = [&](std::chrono::milliseconds t) {
    if (knocks.fetch_sub(1) > 0) return true;
    std::this_thread::sleep_for(std::min(t, std::chrono::milliseconds(20)));
    return false;
  };
  Status result;
  std::thread run([&] { result = RunBrowserShell(hooks, browser, wait); });
  desktop::Shell* shell = hooks.WaitForShell();
  ASSERT_TRUE(WaitUntil(hooks.mu, hooks.cv, [&] { return hooks.secondLaunches == 1; }));
  ASSERT_TRUE(WaitUntil(browser.mu, browser.cv, [&] { return !browser.urls.empty(); }));
  // Quits only after both the launch and the window have been seen, so the counts below are final
  // once the thread is joined.
  hooks.quitting = true;
  shell->RequestQuit();
  run.join();
  EXPECT_EQ(hooks.secondLaunches, 1);
  // Holds whichever comes first, the launch or the first window, since an Open on an open window
  // only raises it.
  EXPECT_EQ(browser.opened(), 1u);  // the open window came forward, no second one
}

}  // namespace
