// One instance per user where there is no session bus: a lock file and a
// local socket in a private per-user folder. The first process holds the lock
// and listens; a later one finds the lock taken, knocks on the socket so the
// first comes forward, and ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::platform::instance {

// $XDG_RUNTIME_DIR when set, else /tmp/lunvar-<uid>, created with mode 0700.
// A folder that is not a real folder of this user, or that others may write,
// is refused.
Result<std::filesystem::path> RuntimeDir();

class Lock {
 public:
  // Takes the lock `<id>.lock` in `dir`. The first caller (per user and id)
  // becomes the primary and listens on `<id>.sock`; later ones are secondary.
  static Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path& dir,
                                               std::string_view id);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool primary() const { return listen_ >= 0; }

  // Primary: the listening socket, readable when a later launch knocks.
  int fd() const { return listen_; }
  // Primary: accepts the waiting connections and answers them; true when at
  // least one later launch asked the primary to come forward. Never blocks
  // for long (each peer gets a short receive deadline).
  bool Serve();

  // Secondary: asks the primary to come forward and waits for its answer, for
  // at most `timeout` (the primary may still be starting).
  Status Notify(std::chrono::milliseconds timeout);

 private:
  Lock(int lockFd, int listenFd, std::filesystem::path socket);
  int lock_;
  int listen_;
  std::filesystem::path socket_;
};

}  // namespace lunvar::platform::instance
