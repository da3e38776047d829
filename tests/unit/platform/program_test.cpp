// The core program that autostart entries and update restarts name, also
// when the window program is the one running.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/program/program.hpp"

namespace fs = std::filesystem;
using lunvar::platform::program::CoreProgramFor;

namespace {

void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(Program, TheWindowProgramMapsBackToItsCore) {
  const fs::path root = fs::path(::testing::TempDir()) / "program-test";
  fs::remove_all(root);
  Touch(root / "build/lunvar-desk");
  Touch(root / "build/lunvar-desk-window");
  Touch(root / "usr/bin/lunvar-desk");
  Touch(root / "usr/libexec/lunvar-desk/lunvar-desk-window");
  Touch(root / "lonely/lunvar-desk-window");
  Touch(root / "win/lunvar-desk.exe");
  Touch(root / "win/lunvar-desk-window.exe");

  struct Case {
    fs::path self, core;
  } cases[] = {
      {root / "build/lunvar-desk", root / "build/lunvar-desk"},
      {root / "build/lunvar-desk-window", root / "build/lunvar-desk"},
      {root / "usr/libexec/lunvar-desk/lunvar-desk-window", root / "usr/bin/lunvar-desk"},
      {root / "usr/bin/lunvar-desk", root / "usr/bin/lunvar-desk"},
      // Windows names: the core carries the window program's extension.
      {root / "win/lunvar-desk-window.exe", root / "win/lunvar-desk.exe"},
      // No core to be found: the program names itself.
      {root / "lonely/lunvar-desk-window", root / "lonely/lunvar-desk-window"},
  };
  for (const Case& c : cases) EXPECT_EQ(CoreProgramFor(c.self), c.core) << c.self;
  fs::remove_all(root);
}

}  // namespace
