#include "platform/tray/tray_messages_windows.hpp"

namespace lunvar::platform::tray {

void TrayMessages::Start() {
  if (!gone_) shown_ = actions_.AddIcon();
}

void TrayMessages::Remove() {
  if (shown_) actions_.RemoveIcon();
  shown_ = false;
  gone_ = true;
}

// A double click opens the window; a single left click does nothing (a
// double click is on its way or not); the right button or the keyboard's
// menu key opens the menu.
void TrayMessages::OnIcon(UINT event) {
  switch (event) {
    case WM_LBUTTONDBLCLK: actions_.Open(); break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: actions_.ShowMenu(); break;
    default: break;
  }
}

bool TrayMessages::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == taskbarCreated_ && taskbarCreated_ != 0) {
    // The notification area was made anew (its host restarted): it holds
    // no icon of ours any more.
    if (!gone_) shown_ = actions_.AddIcon();
    return true;
  }
  switch (message) {
    case kCallbackMessage:
      // The event is the low word of lParam.
      OnIcon(LOWORD(static_cast<DWORD_PTR>(lParam)));
      return true;
    case WM_COMMAND: {
      const UINT id = LOWORD(wParam);
      if (id == kOpenItem) {
        actions_.Open();
      } else if (id == kQuitItem) {
        actions_.Quit();
      } else if (id != kStateItem) {
        actions_.UnknownCommand(id);
      }
      return true;
    }
    case kApplyViewMessage:
      if (!gone_) actions_.ApplyView();
      return true;
    case kBalloonMessage:
      if (shown_) actions_.ShowBalloons();
      return true;
    case WM_ENDSESSION:
      // wParam is FALSE when the session goes on after all.
      if (wParam != FALSE) Remove();
      return true;
    case WM_CLOSE:
      actions_.DestroyWindow();
      return true;
    case WM_DESTROY:
      Remove();
      actions_.EndLoop();
      return true;
    default: return false;
  }
}

}  // namespace lunvar::platform::tray
