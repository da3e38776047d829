// One instance per user where there is no session bus. The first process
// holds the lock and listens; a later one finds the lock taken, knocks so the
// first comes forward, and ends.
// - Linux: a lock file and a local socket in a private per-user folder.
// - Windows: a named mutex "Local\<id>-<user SID>" (this session, this user)
//   and the named pipe "\\.\pipe\<id>-<user SID>-<session id>", open to this
//   user only and to local clients only; the folder given to Acquire is not used.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::platform::instance {

// Linux: $XDG_RUNTIME_DIR when set, else /tmp/lunvar-<uid>, created with mode
// 0700. A folder that is not a real folder of this user, or that others may
// write, is refused. Windows: %LOCALAPPDATA%\LunvarDesk\run, created (the
// profile's access list keeps it the user's).
Result<std::filesystem::path> RuntimeDir();

class Lock {
 public:
  // Takes the lock `<id>` (Linux: `<id>.lock` in `dir`). The first caller (per
  // user and id) becomes the primary and listens (Linux: on `<id>.sock`);
  // later ones are secondary.
  static Result<std::unique_ptr<Lock>> Acquire(const std::filesystem::path& dir,
                                               std::string_view id);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  bool primary() const;

#ifndef _WIN32
  // Primary: the listening socket, readable when a later launch knocks.
  int fd() const {
    return listen_;
  }
#endif
  // Primary: accepts the waiting connections and answers them; true when at
  // least one later launch asked the primary to come forward. Never blocks
  // for long (each peer gets a short receive deadline).
  bool Serve();

  // Primary: waits at most `timeout` for a later launch to knock and answers
  // it as Serve() does; true when one knocked. False at once on a secondary.
  bool WaitForKnock(std::chrono::milliseconds timeout);

  // Secondary: asks the primary to come forward and waits for its answer, for
  // at most `timeout` (the primary may still be starting).
  Status Notify(std::chrono::milliseconds timeout);

 private:
#ifdef _WIN32
  struct Pipe;  // the primary's end of the named pipe
  Lock(void* mutex, std::wstring pipeName, std::unique_ptr<Pipe> pipe);
  void* mutex_;  // HANDLE of the named mutex; only the primary keeps it
  std::wstring pipeName_;
  std::unique_ptr<Pipe> pipe_;
#else
  Lock(int lockFd, int listenFd, std::filesystem::path socket);
  int lock_;
  int listen_;
  std::filesystem::path socket_;
#endif
};

// The lock name of the one headless instance that may use `config`:
// "<appId>.headless-<16 hex digits>", the digits a hash of the file's absolute
// path with links resolved, so two spellings of one file give one name.
std::string ConfigurationLockName(std::string_view appId, const std::filesystem::path& config);

// Claims `config` for this process in RuntimeDir() (the lock above), held
// while the returned Lock lives. When another process holds it already: the
// error "另一个无界面实例正在使用配置文件 <config>，本次启动已退出".
Result<std::unique_ptr<Lock>> ClaimConfiguration(std::string_view appId,
                                                 const std::filesystem::path& config);

}  // namespace lunvar::platform::instance
