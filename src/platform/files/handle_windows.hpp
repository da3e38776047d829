// Owns a Windows kernel handle and closes it when dropped. Windows backends only.
#pragma once

#include <windows.h>

#include <utility>

namespace lunvar::platform::files {

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  // The calls that make handles fail with either value.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

}  // namespace lunvar::platform::files
