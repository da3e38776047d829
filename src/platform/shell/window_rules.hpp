// Small rules of the frameless window, apart from GTK so they can be tested.
#pragma once

namespace lunvar::platform::shell {

// The band along the window's border that resizes it (the window draws no
// frame of its own).
inline constexpr int kResizeBorder = 6;

enum class Edge { None, North, South, East, West, NorthWest, NorthEast, SouthWest, SouthEast };

// Which edge of a width × height window the point (x, y) is on.
inline Edge EdgeAt(double x, double y, int width, int height, int border = kResizeBorder) {
  if (x < 0 || y < 0 || x >= width || y >= height) return Edge::None;
  const bool west = x < border, east = x >= width - border;
  const bool north = y < border, south = y >= height - border;
  if (north && west) return Edge::NorthWest;
  if (north && east) return Edge::NorthEast;
  if (south && west) return Edge::SouthWest;
  if (south && east) return Edge::SouthEast;
  if (north) return Edge::North;
  if (south) return Edge::South;
  if (west) return Edge::West;
  if (east) return Edge::East;
  return Edge::None;
}

// Keeps the web view from zooming by pinching on a touch screen: only the
// first finger of a touch reaches it, so a two-finger gesture never forms.
// (Touchpad pinches are refused outright by the window.)
template <class Sequence>
class PinchGuard {
 public:
  enum class Phase { Begin, Update, End };

  // Whether the touch event of `seq` may reach the web view.
  bool Pass(Phase phase, Sequence seq) {
    if (phase == Phase::Begin && !active_) {
      active_ = true;
      primary_ = seq;
      return true;
    }
    if (active_ && primary_ == seq) {
      if (phase == Phase::End) active_ = false;
      return true;
    }
    return false;
  }

 private:
  bool active_ = false;
  Sequence primary_{};
};

}  // namespace lunvar::platform::shell
