// What the tray's hidden window does with its messages, apart from the
// system calls that carry it out: the window procedure feeds every message
// to TrayMessages, which answers through TrayActions. A test feeds it from a
// loop of its own with fake actions (there may be no notification area).
#pragma once

#include <windows.h>

namespace lunvar::platform::tray {

inline constexpr UINT kIconId = 100;
// The notification area reports clicks on the icon with this message.
inline constexpr UINT kCallbackMessage = WM_USER + 1;
// Posted by other threads: show the state asked for last; show the waiting balloons.
inline constexpr UINT kApplyViewMessage = WM_APP + 1;
inline constexpr UINT kBalloonMessage = WM_APP + 2;

// The menu's entries by identifier, in menu order; separators take the
// numbers between.
inline constexpr UINT kStateItem = 1;  // the state line, inactive
inline constexpr UINT kOpenItem = 3;   // "打开Lunvar"
inline constexpr UINT kQuitItem = 5;   // "退出"

class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // Puts the icon into the notification area (again); true when it took it.
  virtual bool AddIcon() = 0;
  virtual void RemoveIcon() = 0;
  // The popup menu at the cursor.
  virtual void ShowMenu() = 0;
  // Hand "打开Lunvar" or "退出" over to the menu task.
  virtual void Open() = 0;
  virtual void Quit() = 0;
  virtual void ApplyView() = 0;
  virtual void ShowBalloons() = 0;
  virtual void DestroyWindow() = 0;
  // Ends the tray thread's message loop.
  virtual void EndLoop() = 0;
  virtual void UnknownCommand(UINT id) = 0;
};

class TrayMessages {
 public:
  // `taskbarCreated`: the registered "TaskbarCreated" message.
  TrayMessages(TrayActions& actions, UINT taskbarCreated)
      : actions_(actions), taskbarCreated_(taskbarCreated) {}

  // Puts the icon up once the window exists.
  void Start();
  // Handles one message of the window; false leaves it to the default window
  // procedure.
  bool Handle(UINT message, WPARAM wParam, LPARAM lParam);

  // The notification area holds the icon.
  bool shown() const { return shown_; }
  // The icon was taken down for good (the window went, or the session ends).
  bool gone() const { return gone_; }

 private:
  void OnIcon(UINT event);
  void Remove();

  TrayActions& actions_;
  const UINT taskbarCreated_;
  bool shown_ = false;
  bool gone_ = false;
};

}  // namespace lunvar::platform::tray
