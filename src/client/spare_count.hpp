// How many spare work connections a session keeps ready. One while visitors
// come further apart than a handshake takes. A visitor that finds its spare
// still in its handshake shows that they come faster: one more is kept, up
// to kMax. When an announcement finds no spare left to use (they expired
// unused, or their dials failed), the count starts again at one.
#pragma once

#include <algorithm>
#include <cstddef>

namespace lunvar::client {

class SpareCount {
 public:
  static constexpr std::size_t kMax = 4;

  std::size_t wanted() const { return wanted_; }
  // A visitor took a spare; `ready`: its handshake had ended.
  void Took(bool ready) {
    if (!ready) wanted_ = std::min(wanted_ + 1, kMax);
  }
  // An announcement found no spare it could take.
  void NoneLeft() { wanted_ = 1; }

 private:
  std::size_t wanted_ = 1;
};

}  // namespace lunvar::client
