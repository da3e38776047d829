/*
 * Runs argument lists through ParseCommandLine and checks the results field by field, along with
 * the usage, manual page and version texts. The same parser then checks the other pieces: each
 * entry of Options() must be accepted by it, and what ModeArguments writes must parse back to the
 * same mode. An option that changes its spelling therefore has to change in the parser, the texts
 * and these tables together.
 */
#include <gtest/gtest.h>

#include "desktop/cmdline.hpp"

namespace lunvar::desktop {
namespace {

using A = CommandLine::Action;

// Options work with one dash or two, and a value may follow an equals sign or stand as the next
// argument. A switch given a value, such as --headless=1, is malformed, and so is --config without
// one. Giving --ui turns headless on by itself.
TEST(CommandLine, FormsAndErrors) {
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string config;
    bool headless;
    std::string ui;
  } cases[] = {
      {{}, A::Run, "", false, ""},
      {{"--config", "/tmp/a b.json"}, A::Run, "/tmp/a b.json", false, ""},
      {{"-config=rel/c.json"}, A::Run, "rel/c.json", false, ""},
      {{"--config=x.json"}, A::Run, "x.json", false, ""},
      {{"-config", "y.json"}, A::Run, "y.json", false, ""},
      {{"--config"}, A::Malformed, "", false, ""},
      {{"--bogus"}, A::Malformed, "", false, ""},
      {{"-h"}, A::Help, "", false, ""},
      {{"--help"}, A::Help, "", false, ""},
      {{"--headless"}, A::Run, "", true, ""},
      {{"--ui", "127.0.0.1:8765", "--config", "c"}, A::Run, "c", true, "127.0.0.1:8765"},
      {{"--headless=1"}, A::Malformed, "", false, ""},
      {{"--version"}, A::Version, "", false, ""},
      {{"-v"}, A::Version, "", false, ""},
      {{"--version=2"}, A::Malformed, "", false, ""},
      {{"--ui"}, A::Malformed, "", false, ""},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.action, c.action) << joined;
    // The remaining fields are compared only for a run; for help, version and malformed input the
    // test makes no demand on them.
    if (c.action != A::Run) continue;
    EXPECT_EQ(cl.config, c.config) << joined;
    EXPECT_EQ(cl.headless, c.headless) << joined;
    EXPECT_EQ(cl.ui, c.ui) << joined;
  }
}

TEST(CommandLine, UsageAndManualPageListEveryOptionAsTheReadmeSpellsIt) {
  const std::string usage = Usage("lunvar-desk");
  const std::string man = ManPage();
  for (const char* spelled : {"--config PATH", "--headless", "--ui HOST:PORT", "--ui-allow-remote",
                              "--version", "--help"}) {
    // The two leading spaces and the line end pin the whole line, so --ui HOST:PORT cannot be
    // found inside some longer entry.
    EXPECT_NE(usage.find(std::string("  ") + spelled + "\n"), std::string::npos) << spelled;
  }
  EXPECT_NE(usage.find("指定独立配置文件路径"), std::string::npos);
  // Six matches the number of spellings listed above, so a new option fails here until this test
  // knows it.
  ASSERT_EQ(Options().size(), 6u);
  for (const OptionInfo& o : Options()) {
    // Every option is understood by the parser, and documented in the page with its help text.
    std::vector<std::string> args = {"--" + std::string(o.name)};
    // Options that need a value get a dummy one, otherwise the parser would rightly call them
    // malformed.
    if (!o.value.empty()) args.push_back("v");
    EXPECT_NE(ParseCommandLine(args).action, A::Malformed) << o.name;
    std::string roffName;
    // The page writes each dash as backslash and dash, so ui-allow-remote is searched for as
    // ui\-allow\-remote.
    for (char c : o.name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_NE(man.find(".B \\-\\-" + roffName), std::string::npos) << o.name;
  }
  // Searching backwards from position 0 can match only at 0, which makes this a starts-with check.
  EXPECT_EQ(man.rfind(".TH LUNVAR\\-DESK 1 ", 0), 0u);
}

TEST(CommandLine, VersionTextNamesTheVersionAndADevelopmentBuild) {
  const std::string text = VersionText();
  EXPECT_EQ(text.rfind("lunvar-desk 1.0.0\n", 0), 0u) << text;
  // The tests are built with the development certificate.
  EXPECT_NE(text.find("此版本使用开发证书，仅供测试\n"), std::string::npos) << text;
}

// The configuration path is left out of the mode arguments. --headless is left out too when --ui
// is present, because --ui already implies it.
TEST(CommandLine, ModeArgumentsStartTheProgramAgainTheSameWay) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mode;
  } cases[] = {
      {{}, {}},
      {{"--config", "a b.json"}, {}},
      {{"--headless"}, {"--headless"}},
      {{"-ui=0.0.0.0:1", "--ui-allow-remote", "--config", "c"},
       {"--ui", "0.0.0.0:1", "--ui-allow-remote"}},
      {{"--headless", "--ui", "127.0.0.1:0"}, {"--ui", "127.0.0.1:0"}},
  };
  for (const Case& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(ModeArguments(cl), c.mode);
    // And they parse back to the same mode.
    CommandLine again = ParseCommandLine(ModeArguments(cl));
    EXPECT_EQ(again.headless, cl.headless);
    EXPECT_EQ(again.ui, cl.ui);
    EXPECT_EQ(again.allowRemote, cl.allowRemote);
  }
}

}  // namespace
}  // namespace lunvar::desktop
