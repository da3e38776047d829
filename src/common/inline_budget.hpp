// How much one direction of a connection may move with direct socket calls,
// which complete at once, before it passes through the scheduler again (an
// asynchronous operation), so that a busy connection lets the others on its
// thread run.
#pragma once

#include <cstddef>

namespace lunvar {

class InlineBudget {
 public:
  static constexpr int MaxCalls = 64;
  static constexpr size_t MaxBytes = 1 << 20;
  bool Available() const { return calls_ < MaxCalls && bytes_ < MaxBytes; }
  void Spend(size_t bytes) {
    ++calls_;
    bytes_ += bytes;
  }
  void Renew() {
    calls_ = 0;
    bytes_ = 0;
  }

 private:
  int calls_ = 0;
  size_t bytes_ = 0;
};

}  // namespace lunvar
