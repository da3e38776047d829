// The tray icon's file: its MD5 name, its mode, written once, and never
// written through whatever else stands at its name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/tray/icon_file.hpp"
#include "platform/tray/icons.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
using lunvar::platform::tray::IconFileName;
using lunvar::platform::tray::WriteIconFile;

// The name is a fixed prefix and the lower-case hex digest of the content, here checked against
// known MD5 values, the empty input among them.
TEST(TrayIconFile, NameIsTheMD5OfTheBytes) {
  struct Case {
    // A std::string with an explicit length is needed for the last row: read as a C string,
    // "\0\xff" would end at its first byte and hash as empty.
    std::string data;
    const char* name;
  } cases[] = {
      {"", "systray_temp_icon_d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "systray_temp_icon_900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog",
       "systray_temp_icon_9e107d9d372bb6826bd81d3542a419d6"},
      {std::string("\0\xff", 2), "systray_temp_icon_d07d34efac6328007ad67c7e0a985e00"},
  };
  for (const auto& c : cases) EXPECT_EQ(IconFileName(c.data), c.name);
}

// Gives the tests below a scratch folder through root().
class TrayIcon : public lunvar::test::TempHome {};

TEST_F(TrayIcon, WrittenOnceWithMode0644) {
  const std::string data = "\x89PNG not really";
  auto path = WriteIconFile(root(), data);
  ASSERT_TRUE(path.ok()) << path.error().text();
  EXPECT_EQ(*path, root() / IconFileName(data));
  EXPECT_EQ(lunvar::test::ReadAll(*path), data);
  EXPECT_EQ(lunvar::test::Mode(*path), 0644u);

  // The inode tells the two calls apart where the content cannot: a new file moved into place
  // would hold the same bytes under another inode.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(path->c_str(), &before), 0);
  auto again = WriteIconFile(root(), data);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(::stat(again->c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an existing icon file was written again";
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root())) ++files;
  EXPECT_EQ(files, 2);  // the icon and the test's home folder
}

// The name alone is not proof of the content. A file with other bytes is replaced, and so is a
// link, whose target must keep its own bytes.
TEST_F(TrayIcon, WhatElseStandsAtTheNameIsReplacedNotWrittenThrough) {
  const std::string data = "icon bytes";
  const fs::path at = root() / IconFileName(data);

  lunvar::test::WriteAll(at, "something else");
  ASSERT_TRUE(WriteIconFile(root(), data).ok());
  EXPECT_EQ(lunvar::test::ReadAll(at), data);

  // The name has to be freed first, since create_symlink fails when something is already there.
  fs::remove(at);
  const fs::path target = root() / "target";
  lunvar::test::WriteAll(target, "keep me");
  fs::create_symlink(target, at);
  ASSERT_TRUE(WriteIconFile(root(), data).ok());
  // Reading through a surviving link could also return the icon's bytes, so the link itself and
  // its target are checked as well.
  EXPECT_FALSE(fs::is_symlink(at));
  EXPECT_EQ(lunvar::test::ReadAll(at), data);
  EXPECT_EQ(lunvar::test::ReadAll(target), "keep me");
}

// Missing parent folders are not created; the system's own error text comes back unchanged.
TEST_F(TrayIcon, AFolderThatCannotBeWrittenIsAnError) {
  auto r = WriteIconFile(root() / "missing" / "dir", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "No such file or directory");
}

TEST(TrayIconArtwork, FourSizesOfPNG) {
  for (const char* name :
       {"/lunvar-16.png", "/lunvar-32.png", "/lunvar-48.png", "/lunvar-256.png"}) {
    // Icons are looked up by a name with a leading slash, and a null result means there is none,
    // so it is checked before use.
    const lunvar::desktop::Asset* icon = lunvar::platform::icons::FindIcon(name);
    ASSERT_NE(icon, nullptr) << name;
    // These eight bytes are the PNG signature. They hold no zero byte, so the comparison covers
    // all of them.
    EXPECT_TRUE(icon->body.starts_with("\x89PNG\r\n\x1a\n")) << name;
    EXPECT_EQ(icon->contentType, "image/png");
  }
}

}  // namespace
