// Files and per-user folders: bounded reads of regular files, atomic
// replacement, private files and folders, the user's folders and an advisory
// lock beside a file. One backend per OS (files_linux.cpp here); paths are
// std::filesystem paths in UTF-8 inside the program, so a Windows backend
// converts them at its own calls only.
//
// Error texts give the real reason (the system's, taken right after the
// failing call) without the path; callers put their own context in front.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace lunvar::platform::files {

// ---- the user's folders: one rule for every path ----

enum class Folder {
  Configuration,  // $XDG_CONFIG_HOME, else <home>/.config
  Data,           // $XDG_DATA_HOME, else <home>/.local/share
  Downloads,      // $XDG_DOWNLOAD_DIR, else <home>/Downloads
  Temp,           // $TMPDIR, else /tmp
};

// $HOME when it is an absolute path, else the home folder the password
// database gives the current user; an error when neither does.
Result<std::filesystem::path> HomeFolder();

// The folder of that kind. A variable counts only when it holds an absolute
// path (the XDG rule: relative or empty values are ignored); the fallbacks
// below the home folder follow HomeFolder(). Nothing is created.
Result<std::filesystem::path> UserFolder(Folder which);

// The download folder as a place for exports: created (0700) when missing,
// refused when other users may write to it (a shared folder such as /tmp).
Result<std::filesystem::path> ExportFolder();

// ---- folders ----

// Creates `dir` and its missing parents, each new one with mode 0700 (owner
// only). Existing folders keep their mode. Not a folder: an error.
Status MakeFolders(const std::filesystem::path& dir);

// MakeFolders, then `dir` itself, when this user owns it, is tightened to
// 0700 if it allowed anyone else in.
Status MakePrivateFolder(const std::filesystem::path& dir);

// ---- reading ----

// Why a read failed.
enum class ReadFault {
  Missing,     // no such file
  NotRegular,  // a folder, pipe, device or socket: never opened for reading
  TooLarge,    // more than the limit
  System,      // any other error of the system
};

// The whole content of the regular file `path` (links followed), at most
// `limit` bytes. On failure `fault`, when given, tells why; the error's text
// says it in words ("是一个目录", "超过 1 MB", the system's own reason).
// A pipe never blocks the call.
Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit,
                             ReadFault* fault = nullptr);

// ---- writing ----

enum class Access {
  Private,  // owner read/write only (0600)
  Public,   // others may read (0644)
};

// Creates the new file `path` (it must not exist; an existing one, a link
// included, is an error for which AlreadyExists holds) with exactly the
// access asked for from the start, writes `data` and flushes it to the disk.
// On any failure after creation the file is removed again.
Status CreateFile(const std::filesystem::path& path, std::string_view data,
                  Access access = Access::Private);

// Replaces `path` atomically: `data` goes to a new temporary file of a unique
// name in the same folder (CreateFile), which is then renamed over `path`. A
// reader sees the old or the new content, never a mix; a link at `path` is
// replaced, not followed. On failure `path` is unchanged and no temporary
// file is left behind.
Status ReplaceFile(const std::filesystem::path& path, std::string_view data,
                   Access access = Access::Private);

// True when `name` is a temporary name ReplaceFile uses for the file `file`:
// "<file's name>.<16 hex digits>.tmp".
bool IsTemporaryNameOf(const std::filesystem::path& file, std::string_view name);

// Removes the temporary files that replacements of `path` left behind when
// their process was killed. Call it only while holding the lock that
// serialises those replacements: any such file found then is stale.
void RemoveStaleTemporaries(const std::filesystem::path& path);

// Renames `from` to `to`, replacing `to`.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// True when `error` (or an error it wraps) says the file already exists.
bool AlreadyExists(const Error& error);

// ---- files written and read in parts ----
// A descriptor here is the C runtime's file descriptor on every OS.

// Creates the new private file "<folder>/<prefix><random part><suffix>",
// open for writing (not inherited by child processes); its path goes to
// `made`. The caller closes the descriptor (Close) and removes the file.
Result<int> CreateUnique(const std::filesystem::path& folder, std::string_view prefix,
                         std::string_view suffix, std::filesystem::path& made);

// One write of `data` to the descriptor (interrupted calls are retried):
// the count written, which may be less than asked.
Result<std::size_t> Write(int fd, std::string_view data);

// Closes the descriptor; the error of the close.
Status Close(int fd);

// Reads the regular file `path` from start to end in blocks, each given to `sink`.
Status ReadBlocks(const std::filesystem::path& path,
                  const std::function<void(std::string_view)>& sink);

// Lets the owner run the file `path` (mode 0700; the file's access list
// already decides this on Windows).
Status AllowRunning(const std::filesystem::path& path);

// Whether this user owns `folder` and `file` and may write in the folder that
// holds `file` (a program copy the user may replace). Always false on Windows,
// where no such copy updates itself.
bool OwnedByUser(const std::filesystem::path& file, const std::filesystem::path& folder);

// ---- locking ----

// An exclusive advisory lock on the file `<path>.lock` beside `path`, held
// until destroyed. Only processes that take the same lock are held back.
class FileLock {
 public:
  // Waits until the lock is free. The folder of `path` must exist.
  static Result<FileLock> Beside(const std::filesystem::path& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;  // a descriptor here, a HANDLE on Windows
};

}  // namespace lunvar::platform::files
