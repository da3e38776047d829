// The tray icon as the application sees it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/cancel.hpp"

namespace lunvar::platform::tray {

// Which picture the icon shows.
enum class Variant { AllOnline, SomeOnline, Connecting, Offline };

// What the icon tells about the connections.
struct View {
  Variant variant = Variant::Offline;
  std::string tooltip;    // also the item's title
  std::string stateLine;  // the menu's first, inactive entry
  bool operator==(const View&) const = default;
};

// The compiled-in picture of a variant at 48 px, such as "/status/lunvar-online-48.png".
inline std::string IconAsset(Variant variant) {
  switch (variant) {
    case Variant::AllOnline: return "/status/lunvar-online-48.png";
    case Variant::SomeOnline: return "/status/lunvar-partial-48.png";
    case Variant::Connecting: return "/status/lunvar-connecting-48.png";
    case Variant::Offline: break;
  }
  return "/status/lunvar-offline-48.png";
}

class Handle {
 public:
  virtual ~Handle() = default;
  // Removes the icon and ends the tray task; safe more than once and before the icon is up.
  virtual void Close() = 0;
  // Whether the icon and its menu are up (a tray host has taken the icon).
  virtual bool Ready() = 0;
  // Shows the state: picture, tooltip and menu line. Cheap when nothing changed.
  virtual void Show(const View&) {}
};

// Starts the tray icon task and gives the handle at once. `show` and `quit`
// run on the tray's own task.
std::unique_ptr<Handle> Start(CancelToken token, std::function<void()> show,
                              std::function<void()> quit);

}  // namespace lunvar::platform::tray
