// Windows backend of the tray icon: Shell_NotifyIconW with a hidden window
// on a thread of its own, and the menu: the state line, a separator,
// "打开Lunvar", a separator and "退出". A double click opens the window, the
// right button the menu. The icon comes back after the notification area is
// made anew ("TaskbarCreated") and goes on exit and when the session ends.
//
// Threads: the tray thread owns the window, the icon and the menu, and runs
// their message loop; other threads reach it by posting messages. The menu
// task waits for clicks and runs the show and quit actions, so they never run
// on the tray thread. "Ready" means the notification area holds the icon:
// without it, closing the window must not hide it.
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cwchar>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/files/utf16.hpp"
#include "platform/tray/balloon_windows.hpp"
#include "platform/tray/ico_directory.hpp"
#include "platform/tray/icon_files.hpp"
#include "platform/tray/menu_task.hpp"
#include "platform/tray/tray.hpp"
#include "platform/tray/tray_messages_windows.hpp"

namespace lunvar::platform::tray {

namespace {

constexpr wchar_t kWindowClass[] = L"SystrayClass";

std::string LastErrorText() {
  return "error " + std::to_string(::GetLastError());
}

// Copies `text` into a fixed field of the icon record, cut to fit without
// splitting a character in two UTF-16 units.
template <std::size_t N>
void CopyField(wchar_t (&field)[N], const std::string& text) {
  std::wstring wide = files::Widen(text);
  std::size_t n = std::min(wide.size(), N - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  wide.copy(field, n);
  field[n] = L'\0';
}

// The icon of a compiled-in icon file at the notification area's size.
HICON LoadIconFile(const std::string& asset) {
  const desktop::Asset* file = FindIconFile(asset);
  if (!file) {
    LogError("unable to set icon", asset + " is not compiled in");
    return nullptr;
  }
  auto images = ReadIcoDirectory(file->body);
  const int size = ::GetSystemMetrics(SM_CXSMICON);
  const IcoImage* image = images ? PickIcoImage(*images, size) : nullptr;
  if (!image) {
    LogError("unable to set icon", asset + " is not an icon file");
    return nullptr;
  }
  auto* bits = reinterpret_cast<PBYTE>(const_cast<char*>(image->data.data()));
  HICON icon = ::CreateIconFromResourceEx(bits, static_cast<DWORD>(image->data.size()), TRUE,
                                          0x00030000, size, size, LR_DEFAULTCOLOR);
  if (!icon) LogError("unable to set icon", LastErrorText());
  return icon;
}

struct Balloon {
  std::string title;
  std::string text;
};

struct State {
  State(CancelToken t, std::function<void()> show, std::function<void()> quit)
      : token(std::move(t)), clicks(std::move(show), std::move(quit)) {}

  CancelToken token;
  MenuClicks clicks;

  std::atomic<bool> iconUp{false};  // the notification area holds the icon
  std::atomic<bool> closed{false};

  std::mutex mu;
  // Under mu: the window once it exists, the view last asked for, the
  // balloons waiting to be shown.
  HWND window = nullptr;
  std::optional<View> requested;
  std::deque<Balloon> balloons;

  void Post(UINT message) {
    std::lock_guard lock(mu);
    if (window) ::PostMessageW(window, message, 0, 0);
  }
};

// The tray's window, icon and menu: tray thread only.
class TrayWindow final : public TrayActions {
 public:
  TrayWindow(std::shared_ptr<State> s, UINT taskbarCreated)
      : s_(std::move(s)), messages_(*this, taskbarCreated) {}
  ~TrayWindow() override {
    if (menu_) ::DestroyMenu(menu_);
    for (auto& [name, icon] : icons_) ::DestroyIcon(icon);
  }

  bool Create(HINSTANCE instance) {
    window_ = ::CreateWindowExW(0, kWindowClass, L"", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                                instance, this);
    if (!window_) {
      LogError("unable to init instance", LastErrorText());
      return false;
    }
    menu_ = ::CreatePopupMenu();
    if (!menu_) {
      LogError("unable to create menu", LastErrorText());
      return false;
    }
    MENUINFO info{};
    info.cbSize = sizeof info;
    info.fMask = MIM_APPLYTOSUBMENUS;
    ::SetMenuInfo(menu_, &info);
    const std::wstring state = files::Widen(kInitialState), open = files::Widen(kOpenTitle),
                       quit = files::Widen(kQuitTitle);
    if (!::AppendMenuW(menu_, MF_STRING | MF_GRAYED, kStateItem, state.c_str()) ||
        !::AppendMenuW(menu_, MF_SEPARATOR, kStateItem + 1, nullptr) ||
        !::AppendMenuW(menu_, MF_STRING, kOpenItem, open.c_str()) ||
        !::AppendMenuW(menu_, MF_SEPARATOR, kOpenItem + 1, nullptr) ||
        !::AppendMenuW(menu_, MF_STRING, kQuitItem, quit.c_str())) {
      LogError("unable to addOrUpdateMenuItem", LastErrorText());
      return false;
    }
    icon_ = Icon(kProductIconFile);
    CopyField(tip_, kTooltip);
    return true;
  }

  HWND window() const { return window_; }
  TrayMessages& messages() { return messages_; }

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<TrayWindow*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    bool handled = false;
    if (self && self->window_ == window) {
      Guard("message", [&] { handled = self->messages_.Handle(message, wParam, lParam); });
    }
    return handled ? 0 : ::DefWindowProcW(window, message, wParam, lParam);
  }

  // TrayActions
  bool AddIcon() override {
    NOTIFYICONDATAW data = Record(NIF_MESSAGE | NIF_ICON | NIF_TIP);
    bool ok = ::Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    // Still there (a repeated "TaskbarCreated"): bring it up to date instead.
    if (!ok) ok = ::Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
    if (!ok) LogError("unable to init instance", "the notification area did not take the icon");
    s_->iconUp = ok && !s_->closed;
    return ok;
  }
  void RemoveIcon() override {
    s_->iconUp = false;
    NOTIFYICONDATAW data = Record(0);
    ::Shell_NotifyIconW(NIM_DELETE, &data);
  }
  void ShowMenu() override {
    POINT at{};
    ::GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is
    // in front; WM_NULL afterwards lets the menu go for good.
    ::SetForegroundWindow(window_);
    ::TrackPopupMenu(menu_, TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0, window_, nullptr);
    ::PostMessageW(window_, WM_NULL, 0, 0);
  }
  void Open() override { s_->clicks.Deliver(Click::Open); }
  void Quit() override { s_->clicks.Deliver(Click::Quit); }
  void ApplyView() override {
    std::optional<View> view;
    {
      std::lock_guard lock(s_->mu);
      view = s_->requested;
    }
    if (!view) return;
    if (HICON icon = Icon(IconFileAsset(view->variant))) icon_ = icon;
    CopyField(tip_, view->tooltip);
    const std::wstring line = files::Widen(view->stateLine);
    ::ModifyMenuW(menu_, kStateItem, MF_BYCOMMAND | MF_STRING | MF_GRAYED, kStateItem, line.c_str());
    if (!messages_.shown()) return;
    NOTIFYICONDATAW data = Record(NIF_ICON | NIF_TIP);
    if (!::Shell_NotifyIconW(NIM_MODIFY, &data)) LogError("unable to set tooltip", LastErrorText());
  }
  void ShowBalloons() override {
    std::deque<Balloon> waiting;
    {
      std::lock_guard lock(s_->mu);
      waiting.swap(s_->balloons);
    }
    for (const auto& b : waiting) {
      NOTIFYICONDATAW data = Record(NIF_INFO);
      CopyField(data.szInfoTitle, b.title);
      CopyField(data.szInfo, b.text);
      data.dwInfoFlags = NIIF_INFO;
      ::Shell_NotifyIconW(NIM_MODIFY, &data);
    }
  }
  void DestroyWindow() override { ::DestroyWindow(window_); }
  void EndLoop() override { ::PostQuitMessage(0); }
  void UnknownCommand(UINT id) override {
    std::fprintf(stderr, "systray error: no menu item with ID %u\n", id);
  }

 private:
  NOTIFYICONDATAW Record(UINT flags) const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window_;
    data.uID = kIconId;
    data.uFlags = flags;
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon_;
    std::wmemcpy(data.szTip, tip_, std::size(tip_));
    return data;
  }

  HICON Icon(const std::string& asset) {
    auto found = icons_.find(asset);
    if (found != icons_.end()) return found->second;
    HICON icon = LoadIconFile(asset);
    if (icon) icons_[asset] = icon;
    return icon;
  }

  std::shared_ptr<State> s_;
  TrayMessages messages_;
  HWND window_ = nullptr;
  HMENU menu_ = nullptr;
  HICON icon_ = nullptr;
  wchar_t tip_[128] = {};
  std::map<std::string, HICON> icons_;
};

bool RegisterWindowClass(HINSTANCE instance) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
  wc.lpfnWndProc = TrayWindow::Procedure;
  wc.hInstance = instance;
  wc.hIcon = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.lpszClassName = kWindowClass;
  return ::RegisterClassExW(&wc) != 0 || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// The tray thread: the window, the icon, then its messages until the window
// has gone.
void TrayThread(std::shared_ptr<State> s) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (!RegisterWindowClass(instance)) {
    LogError("unable to init instance", LastErrorText());
    return;
  }
  TrayWindow tray(s, taskbarCreated);
  const bool created = tray.Create(instance);
  {
    std::lock_guard lock(s->mu);
    if (created) s->window = tray.window();
  }
  if (!created || s->closed || s->token.Cancelled()) {
    {
      std::lock_guard lock(s->mu);
      s->window = nullptr;
    }
    if (tray.window()) ::DestroyWindow(tray.window());
    return;
  }
  tray.messages().Start();
  tray.ApplyView();  // a state shown before the icon was up
  MSG msg;
  for (;;) {
    const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) {
      LogError("message loop failure", LastErrorText());
      break;
    }
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (::IsWindow(tray.window())) ::DestroyWindow(tray.window());  // the loop failed
  std::lock_guard lock(s->mu);
  s->window = nullptr;
  s->iconUp = false;
}

// The running tray, for the balloons of the notifier.
std::mutex currentMu;
std::weak_ptr<State> current;

class Controller final : public Handle {
 public:
  explicit Controller(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Controller() override { Close(); }

  void Start() {
    if (s_->token.Cancelled()) return;
    menu_.Start(s_->token, std::shared_ptr<MenuClicks>(s_, &s_->clicks));
    tray_ = std::thread(TrayThread, s_);
    std::lock_guard lock(currentMu);
    current = s_;
  }

  bool Ready() override { return s_->iconUp && !s_->closed; }

  void Show(const View& view) override {
    {
      std::lock_guard lock(s_->mu);
      if (s_->requested == view) return;
      s_->requested = view;
    }
    s_->Post(kApplyViewMessage);
  }

  void Close() override {
    s_->token.Cancel();
    if (!s_->closed.exchange(true)) s_->Post(WM_CLOSE);  // the window takes the icon with it
    JoinOrDetach(tray_);
    menu_.Join();
  }

 private:
  std::shared_ptr<State> s_;
  MenuThread menu_;
  std::thread tray_;
};

}  // namespace

bool ShowBalloon(const std::string& title, const std::string& text) {
  std::shared_ptr<State> s;
  {
    std::lock_guard lock(currentMu);
    s = current.lock();
  }
  if (!s || !s->iconUp || s->closed) return false;
  {
    std::lock_guard lock(s->mu);
    s->balloons.push_back({title, text});
  }
  s->Post(kBalloonMessage);
  return true;
}

std::unique_ptr<Handle> Start(CancelToken token, std::function<void()> show,
                              std::function<void()> quit) {
  auto state = std::make_shared<State>(token.Child(), std::move(show), std::move(quit));
  auto controller = std::make_unique<Controller>(state);
  controller->Start();
  return controller;
}

}  // namespace lunvar::platform::tray
