// Start-up marks: with the variable set, each step is written once, with a
// steady-clock time, in the order the steps came.
#include "platform/shell/startup_marks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {
namespace fs = std::filesystem;
using namespace lunvar::platform::shell;

long long NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(StartupMarks, EachStepOnceWithItsTimeInOrder) {
  const fs::path file = fs::temp_directory_path() / ("startup-marks-" + std::to_string(::getpid()));
  fs::remove(file);
  // Read once, at the first mark: this binary's only test sets it first.
  ::setenv("LUNVAR_STARTUP_MARKS", file.c_str(), 1);
  const long long before = NowMicros();
  startup::Mark("window: start");
  startup::Mark("page: bundle run");
  startup::Mark("window: start");
  const long long after = NowMicros();
  EXPECT_TRUE(startup::Enabled());

  std::ifstream in(file);
  std::vector<std::pair<std::string, long long>> lines;
  for (std::string line; std::getline(in, line);) {
    const auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    lines.emplace_back(line.substr(0, space), std::stoll(line.substr(space + 1)));
  }
  fs::remove(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "window: start");
  EXPECT_EQ(lines[1].first, "page: bundle run");
  EXPECT_LE(before, lines[0].second);
  EXPECT_LE(lines[0].second, lines[1].second);
  EXPECT_LE(lines[1].second, after);
}

}  // namespace
