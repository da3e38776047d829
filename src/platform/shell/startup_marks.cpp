/*
 * Writes each distinct step once, with a monotonic time, through one shared state that is built on
 * first use.
 */
#include "platform/shell/startup_marks.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace lunvar::platform::shell::startup {

namespace {

struct Marks {
  std::mutex mu;
  std::FILE* out = nullptr;
  std::set<std::string, std::less<>> seen;

  Marks() {
    // An empty value counts as unset, and a failed open also leaves marks off.
    if (const char* path = std::getenv("LUNVAR_STARTUP_MARKS"); path && *path)
      out = std::fopen(path, "a");
  }
};

Marks& marks() {
  static Marks m;  // the file stays open for the life of the process
  return m;
}

}  // namespace

bool Enabled() {
  return marks().out != nullptr;
}

void Mark(std::string_view step) {
  Marks& m = marks();
  if (!m.out) return;
  // Taken before the lock, so waiting for another thread does not inflate the time.
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
  std::lock_guard lock(m.mu);
  if (!m.seen.emplace(step).second) return;
  std::fprintf(m.out, "%.*s %lld\n", static_cast<int>(step.size()), step.data(),
               static_cast<long long>(now));
  // A later exec would discard anything still buffered.
  std::fflush(m.out);
}

}  // namespace lunvar::platform::shell::startup
