// The XDG autostart entry: its text survives any path under the desktop-entry
// rules (read back with GLib's own key-file and argument parsers), the file
// is written whole and removed, and failures carry the autostart prefix.
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart/autostart.hpp"
#include "platform/autostart/desktop_entry.hpp"
#include "support/temp_home.hpp"

namespace {
namespace fs = std::filesystem;
namespace as = lunvar::platform::autostart;

std::string SelfExe() {
  return fs::read_symlink("/proc/self/exe").string();
}

// What a desktop session does with the Exec line: unescape the value, expand
// the field codes ("%%" is a literal '%'), split into arguments.
std::vector<std::string> LaunchArgv(const fs::path& file) {
  g_autoptr(GKeyFile) kf = g_key_file_new();
  g_autoptr(GError) err = nullptr;
  EXPECT_TRUE(g_key_file_load_from_file(kf, file.c_str(), G_KEY_FILE_NONE, &err))
      << (err ? err->message : "");
  g_autofree char* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", &err);
  if (!exec) return {};
  std::string expanded;
  for (const char* p = exec; *p; ++p) {
    if (*p == '%') {
      EXPECT_EQ(p[1], '%') << "field code in " << exec;
      if (p[1] == '\0') break;
      ++p;
    }
    expanded += *p;
  }
  int argc = 0;
  char** argv = nullptr;
  EXPECT_TRUE(g_shell_parse_argv(expanded.c_str(), &argc, &argv, &err))
      << expanded << ": " << (err ? err->message : "");
  std::vector<std::string> out(argv, argv + argc);
  g_strfreev(argv);
  return out;
}

class Autostart : public lunvar::test::TempHome {
 protected:
  fs::path entry() const { return configHome() / "autostart" / "LunvarDesk.desktop"; }
};

// What the entry must hold for a path given relative to the working folder.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  return (fs::current_path() / path).string();
}

TEST_F(Autostart, EntryRunsThisProgramWithTheConfigurationMadeAbsolute) {
  ASSERT_TRUE(as::Set(true, "config.json").ok());
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_EQ(lunvar::test::Mode(entry()), 0644u);
  const std::string text = lunvar::test::ReadAll(entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n")) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Lunvar客户端\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos) << text;
  EXPECT_NE(
      text.find("\nExec=\"" + SelfExe() + "\" --config \"" + Absolute("config.json") + "\"\n"),
      std::string::npos)
      << text;
  // The session starts the entry from the home folder: a relative path is
  // written as the file it named here.
  EXPECT_EQ(LaunchArgv(entry()),
            (std::vector<std::string>{SelfExe(), "--config", Absolute("config.json")}));

  // GLib accepts it as an application entry.
  g_autoptr(GDesktopAppInfo) info = g_desktop_app_info_new_from_filename(entry().c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Lunvar客户端");
}

TEST_F(Autostart, HostilePathsSurviveTheQuotingRules) {
  const char* paths[] = {
      "/home/u/My Config/c.json",
      "rel/dir/../c.json",
      "/q\"uote/'apos'/c.json",
      "/$HOME/${X}/c.json",
      "/`id`/c.json",
      "C:\\Users\\u\\c.json",
      "/trailing\\",
      "/two\\\\back",
      "/100%/%f %u %%.json",
      "/;&|<>~#*?()[]{}!=,/c.json",
      "/line\nfeed/tab\there/cr\rx",
      "/配置/文件 😀.json",
      " leading and trailing ",
      "-",
      "",
  };
  for (const char* path : paths) {
    ASSERT_TRUE(as::Set(true, path).ok()) << path;
    EXPECT_EQ(LaunchArgv(entry()),
              (std::vector<std::string>{SelfExe(), "--config", Absolute(path)}))
        << "path: " << path << "\nentry:\n"
        << lunvar::test::ReadAll(entry());
  }
  // Writes replaced the file in place: no temporary files stay behind.
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(entry().parent_path())) ++files;
  EXPECT_EQ(files, 1);
}

TEST(AutostartQuoting, ExecArgAndValueEscapes) {
  struct Case {
    const char* in;
    const char* quoted;
  } cases[] = {
      {"plain", "\"plain\""}, {"a b", "\"a b\""}, {"\"", "\"\\\"\""}, {"`", "\"\\`\""},
      {"$", "\"\\$\""},       {"\\", "\"\\\\\""}, {"%", "\"%%\""},    {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as::QuoteExecArg(c.in), c.quoted) << c.in;
  // The value level doubles the backslash again: four for one literal backslash.
  EXPECT_EQ(as::EscapeValue(as::QuoteExecArg("\\")), "\"\\\\\\\\\"");
  EXPECT_EQ(as::EscapeValue("a\nb\tc\rd"), "a\\nb\\tc\\rd");
}

TEST_F(Autostart, DisablingRemovesTheEntryAndMaySayItTwice) {
  ASSERT_TRUE(as::Set(true, "/c.json").ok());
  ASSERT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(as::Set(false, "/c.json").ok());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(as::Set(false, "/c.json").ok());
  EXPECT_TRUE(as::Set(false, "/c.json").ok());
}

TEST_F(Autostart, DefaultsToDotConfigUnderHome) {
  SetEnv("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(as::Set(true, "/c.json").ok());
  EXPECT_TRUE(fs::exists(home() / ".config" / "autostart" / "LunvarDesk.desktop"));
  // A relative XDG_CONFIG_HOME is not valid and is ignored as well.
  SetEnv("XDG_CONFIG_HOME", "relative/dir");
  ASSERT_TRUE(as::Set(false, "/c.json").ok());
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart" / "LunvarDesk.desktop"));
}

TEST_F(Autostart, FailuresCarryThePrefixAndTheSystemText) {
  // The folder cannot be made: a file is in its place.
  fs::create_directories(configHome());
  lunvar::test::WriteAll(configHome() / "autostart", "not a folder");
  auto st = as::Set(true, "/c.json");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "无法设置开机启动: " + (configHome() / "autostart").string() + ": Not a directory");
  ASSERT_NE(st.error().cause(), nullptr);

  // The entry cannot be written: a folder is in its place.
  fs::remove(configHome() / "autostart");
  fs::create_directories(entry() / "inside");
  st = as::Set(true, "/c.json");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("无法设置开机启动: ")) << st.error().text();
  EXPECT_GT(st.error().text().size(), std::string("无法设置开机启动: ").size());

  // Removing it fails with the system's text as it comes.
  st = as::Set(false, "/c.json");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Is a directory");
}

TEST_F(Autostart, PathThatIsNotUTF8IsRefused) {
  auto st = as::Set(true, "/bad\xff/c.json");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().text().starts_with("无法设置开机启动: ")) << st.error().text();
  EXPECT_FALSE(fs::exists(entry()));
}

TEST(AutostartUTF8, Validation) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},          {"ascii", true},         {"中文", true},
      {"😀", true},         {"\xff", false},         {"\xc0\xaf", false},
      {"\xe4\xb8", false}, {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
      {"a\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(as::ValidUTF8(c.text), c.valid) << c.text;
}

}  // namespace
