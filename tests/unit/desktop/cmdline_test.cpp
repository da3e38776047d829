#include <gtest/gtest.h>

#include "desktop/cmdline.hpp"

namespace lunvar::desktop {
namespace {

using A = CommandLine::Action;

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
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(cl.action, c.action) << joined;
    if (c.action != A::Run) continue;
    EXPECT_EQ(cl.config, c.config) << joined;
    EXPECT_EQ(cl.headless, c.headless) << joined;
    EXPECT_EQ(cl.ui, c.ui) << joined;
  }
}

TEST(CommandLine, UsageNamesTheOption) {
  const std::string usage = Usage("lunvar-desk");
  EXPECT_NE(usage.find("-config"), std::string::npos);
  EXPECT_NE(usage.find("指定独立配置文件路径"), std::string::npos);
}

}  // namespace
}  // namespace lunvar::desktop
