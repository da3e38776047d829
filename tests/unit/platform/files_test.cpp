// The files facility against a scratch folder: reads, writes, folders, the
// user's folders and the lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/files.hpp"
#include "support/temp_home.hpp"

namespace lunvar::platform::files {
namespace {
namespace fs = std::filesystem;
using lunvar::test::Mode;
using lunvar::test::ReadAll;
using lunvar::test::WriteAll;

// The umask is process-wide state, so this fixture fixes it at 022 for each test and puts the old
// one back afterwards. Tests that need another mask set it in their own body.
class Files : public lunvar::test::TempHome {
 protected:
  void TearDown() override {
    ::umask(oldUmask_);
    // The override replaces the base class's TearDown, so the scratch home is cleaned up only if
    // it is called here.
    TempHome::TearDown();
  }
  // Directory iteration has no fixed order, so the names are sorted before tests compare them with
  // a list. Hidden names are included, which lets a test spot a leftover temporary file whatever
  // it is called.
  std::vector<std::string> Names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // umask returns the mask it replaces, so one call both sets 022 and saves the value for
  // TearDown.
  mode_t oldUmask_ = ::umask(022);
};

// The limit is inclusive: 1048576 bytes are read and 1048577 are refused. The kind of file is
// judged after links are followed, so a link to a regular file reads while a link to a device does
// not.
TEST_F(Files, ReadFileTakesOnlyRegularFilesUpToTheLimit) {
  WriteAll(root() / "small", "hello");
  WriteAll(root() / "exact", std::string(1u << 20, 'x'));
  WriteAll(root() / "over", std::string((1u << 20) + 1, 'x'));
  fs::create_directories(root() / "dir");
  // A plain blocking open of a FIFO for reading waits for a writer, and none comes here, so such
  // an open would hang the test.
  ASSERT_EQ(::mkfifo((root() / "fifo").c_str(), 0600), 0);
  // /dev/zero never ends, so it has to be refused by its kind and not by reading up to the limit.
  fs::create_symlink("/dev/zero", root() / "zero");
  fs::create_symlink(root() / "small", root() / "link");
  const struct {
    const char* name;
    std::size_t size;  // of the content read; unused on an error
    std::optional<ReadFault> fault;
    std::string text;
  } cases[] = {
      {"small", 5, std::nullopt, ""},
      {"link", 5, std::nullopt, ""},  // links to regular files are followed
      {"exact", 1u << 20, std::nullopt, ""},
      {"over", 0, ReadFault::TooLarge, "超过 1 MB"},
      {"dir", 0, ReadFault::NotRegular, "是一个目录，不是普通文件"},
      {"fifo", 0, ReadFault::NotRegular, "是命名管道，不是普通文件"},  // and no wait for a writer
      {"zero", 0, ReadFault::NotRegular, "是设备文件，不是普通文件"},
      {"missing", 0, ReadFault::Missing, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // No row expects System, so a failing row passes only when ReadFile has really stored its own
    // fault here.
    ReadFault fault = ReadFault::System;
    auto got = ReadFile(root() / c.name, 1u << 20, &fault);
    if (!c.fault) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->size(), c.size) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(fault, *c.fault) << c.name;
    EXPECT_EQ(got.error().text(), c.text) << c.name;
  }
  // The fault pointer may be left out. Five bytes against a limit of 4 also show that a small
  // limit is reported in bytes, not in MB.
  auto odd = ReadFile(root() / "small", 4);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().text(), "超过 4 字节");
}

// The mode must not depend on the umask. Under 0277 a plain open asking for 0600 would give 0400,
// and under 077 one asking for 0644 would give 0600, yet both rows want the full mode.
TEST_F(Files, CreateFileHasExactlyTheAskedModeFromTheStart) {
  const struct {
    mode_t umask;
    Access access;
    unsigned want;
  } cases[] = {
      {000, Access::Private, 0600}, {022, Access::Private, 0600}, {0277, Access::Private, 0600},
      {000, Access::Public, 0644},  {077, Access::Public, 0644},
  };
  int i = 0;
  for (const auto& c : cases) {
    ::umask(c.umask);
    // Every row gets a new name, f0 to f4, because CreateFile refuses a name that is taken.
    const fs::path p = root() / ("f" + std::to_string(i++));
    ASSERT_TRUE(CreateFile(p, "data", c.access).ok());
    EXPECT_EQ(Mode(p), c.want) << p;
    EXPECT_EQ(ReadAll(p), "data");
  }
}

// A file, a link to a file and a link to nothing all count as taken. The dangling link is the
// subtle one: an open with O_CREAT but without O_EXCL would follow it and create "nowhere".
TEST_F(Files, CreateFileNeverOpensWhatIsThere) {
  WriteAll(root() / "victim", "mine");
  fs::create_symlink(root() / "victim", root() / "link");
  fs::create_symlink(root() / "nowhere", root() / "dangling");
  for (const char* name : {"victim", "link", "dangling"}) {
    Status s = CreateFile(root() / name, "theirs");
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_TRUE(AlreadyExists(s.error())) << name << ": " << s.error().text();
  }
  EXPECT_EQ(ReadAll(root() / "victim"), "mine");
  EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

TEST_F(Files, ReplaceFileReplacesALinkInsteadOfFollowingIt) {
  WriteAll(root() / "victim", "mine");
  // The victim gets a mode other than the 0600 expected of the export, so a change of mode made
  // through the link would show.
  fs::permissions(root() / "victim", fs::perms(0644));
  fs::create_symlink(root() / "victim", root() / "export.json");
  ASSERT_TRUE(ReplaceFile(root() / "export.json", "export").ok());
  EXPECT_EQ(ReadAll(root() / "victim"), "mine");
  EXPECT_EQ(Mode(root() / "victim"), 0644u);
  // symlink_status looks at the name itself. Following the link would report a regular file even
  // if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root() / "export.json")));
  EXPECT_EQ(ReadAll(root() / "export.json"), "export");
  // With no access given the new file is private, and it does not take over the 0644 of the file
  // the link pointed to.
  EXPECT_EQ(Mode(root() / "export.json"), 0600u);
  // "home" belongs to the fixture. A fourth name would be a temporary file left behind by the
  // replacement.
  EXPECT_EQ(Names(root()), (std::vector<std::string>{"export.json", "home", "victim"}));
}

// The write is made to fail in a child process, because the signal setting and the lowered limit
// would otherwise stay with the test program and break later writes.
TEST_F(Files, AFailedReplaceLeavesTheFileAndNoTemporaryOne) {
  WriteAll(root() / "target", "old");
  // A process that may write no byte more: a full disk as write(2) sees it.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Exceeding the file size limit raises SIGXFSZ, which kills the process by default. With the
  // signal ignored, the write fails with EFBIG instead, the "File too large" checked below.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    // The child reports through its exit code, since a failed assertion there would not reach the
    // parent. Leaving with _exit skips the exit handlers and the rest of the test run that the
    // child inherited.
    Status s = ReplaceFile(root() / "target", "new content");
    ::_exit(!s.ok() && s.error().text() == "File too large" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WIFEXITED is checked first because the exit code means something only if the child was not
  // killed by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadAll(root() / "target"), "old");
  EXPECT_EQ(Names(root()), (std::vector<std::string>{"home", "target"}));
}

// With a umask of 0 nothing is masked out, so the 0700 seen on both new folders must come from
// MakeFolders itself.
TEST_F(Files, PrivateFoldersAreMadeAndTightened) {
  ::umask(0);
  ASSERT_TRUE(MakeFolders(root() / "a" / "b").ok());
  EXPECT_EQ(Mode(root() / "a"), 0700u);
  EXPECT_EQ(Mode(root() / "a" / "b"), 0700u);

  // The same path now goes through both calls: MakeFolders leaves an existing 0775 alone, while
  // MakePrivateFolder turns it into 0700 and does not touch the parent.
  fs::create_directories(root() / "open" / "leaf");
  fs::permissions(root() / "open", fs::perms(0755));
  fs::permissions(root() / "open" / "leaf", fs::perms(0775));
  ASSERT_TRUE(MakeFolders(root() / "open" / "leaf").ok());
  EXPECT_EQ(Mode(root() / "open" / "leaf"), 0775u) << "MakeFolders keeps an existing mode";
  ASSERT_TRUE(MakePrivateFolder(root() / "open" / "leaf").ok());
  EXPECT_EQ(Mode(root() / "open" / "leaf"), 0700u);
  EXPECT_EQ(Mode(root() / "open"), 0755u) << "only the folder itself is tightened";

  // A regular file stands where a parent folder is needed. The error names that file, not the
  // "sub" path that was asked for.
  WriteAll(root() / "plain", "x");
  Status s = MakePrivateFolder(root() / "plain" / "sub");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), (root() / "plain").string() + ": Not a directory");
}

// The variable wins if it holds an absolute path; a relative or empty one is passed over. Next
// comes HOME under the same condition, then the home folder in the user database. Temp differs: it
// falls back to /tmp without looking at HOME, as its last row shows with HOME at /h.
TEST_F(Files, EveryUserFolderFollowsOneRule) {
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // getpwuid returns storage that a later lookup may overwrite, so the folder is copied into a
  // path at once.
  const fs::path db = pw->pw_dir;
  const struct {
    Folder folder;
    const char* variable;
    std::optional<std::string> value;
    std::optional<std::string> home;
    fs::path want;
  } cases[] = {
      {Folder::Configuration, "XDG_CONFIG_HOME", "/x/c", "/h", "/x/c"},
      {Folder::Configuration, "XDG_CONFIG_HOME", "rel", "/h", "/h/.config"},
      {Folder::Configuration, "XDG_CONFIG_HOME", std::nullopt, std::nullopt, db / ".config"},
      {Folder::Data, "XDG_DATA_HOME", "/x/d", "/h", "/x/d"},
      {Folder::Data, "XDG_DATA_HOME", "", "/h", "/h/.local/share"},
      {Folder::Data, "XDG_DATA_HOME", std::nullopt, "relative", db / ".local/share"},
      {Folder::Downloads, "XDG_DOWNLOAD_DIR", "/x/dl", "/h", "/x/dl"},
      {Folder::Downloads, "XDG_DOWNLOAD_DIR", std::nullopt, "/h", "/h/Downloads"},
      {Folder::Downloads, "XDG_DOWNLOAD_DIR", std::nullopt, std::nullopt, db / "Downloads"},
      {Folder::Temp, "TMPDIR", "/x/t", std::nullopt, "/x/t"},
      {Folder::Temp, "TMPDIR", "rel", "/h", "/tmp"},
  };
  for (const auto& c : cases) {
    SetEnv(c.variable, c.value);
    // HOME is set again for each row, so that no row sees the value left by the one before.
    SetEnv("HOME", c.home);
    auto got = UserFolder(c.folder);
    ASSERT_TRUE(got.ok()) << c.variable << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.variable;
  }
}

TEST_F(Files, ExportsGoOnlyIntoAFolderOfThisUser) {
  // The folder does not exist yet, so this part also covers its creation, with mode 0700.
  SetEnv("XDG_DOWNLOAD_DIR", (root() / "dl").string());
  auto made = ExportFolder();
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_EQ(*made, root() / "dl");
  EXPECT_EQ(Mode(root() / "dl"), 0700u);

  fs::create_directories(root() / "shared");
  // The test made this folder and so owns it, which means the refusal must come from the write
  // permission for everyone. The sticky bit, as on /tmp, does not make it acceptable.
  fs::permissions(root() / "shared", fs::perms(01777));
  SetEnv("XDG_DOWNLOAD_DIR", (root() / "shared").string());
  auto shared = ExportFolder();
  ASSERT_FALSE(shared.ok());
  EXPECT_EQ(shared.error().text(), "下载目录 " + (root() / "shared").string() +
                                       " 不属于当前用户或所有用户都可写入，不能在其中导出文件");
}

TEST_F(Files, TheLockBesideAFileIsExclusiveUntilReleased) {
  const fs::path file = root() / "config.json";
  const fs::path lockFile = root() / "config.json.lock";
  // A flock lock belongs to the open file description, not to the process. A second open therefore
  // competes with the held lock even inside this one program, and LOCK_NB turns the wait into a
  // plain false.
  auto tryLock = [&] {
    // There is no O_CREAT, so a missing lock file also gives false. The final check thus needs the
    // lock file to be still there after release.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    // Closing the descriptor drops a lock just won, so a probe does not disturb the next one.
    if (fd >= 0) ::close(fd);
    return free;
  };
  {
    auto held = FileLock::Beside(file);
    ASSERT_TRUE(held.ok()) << held.error().text();
    EXPECT_EQ(Mode(lockFile), 0600u);
    EXPECT_FALSE(tryLock());
    // Moving must hand the lock over without a gap. Both objects are destroyed at the end of the
    // block, and the lock must be free after that.
    FileLock moved = std::move(*held);
    EXPECT_FALSE(tryLock());
  }
  EXPECT_TRUE(tryLock());
  EXPECT_FALSE(fs::exists(file)) << "the file itself is not touched";
}

}  // namespace
}  // namespace lunvar::platform::files
