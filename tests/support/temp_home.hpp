// A test fixture that gives each test its own HOME, XDG_CONFIG_HOME and
// XDG_DATA_HOME under a fresh temporary folder, so no test touches the real
// user's files. The variables are restored and the folder removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lunvar::test {

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets (or, with nullopt, unsets) an environment variable for this test.
  void SetEnv(const std::string& name, const std::optional<std::string>& value);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path dataHome() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whole-file helpers; they fail the test on error.
std::string ReadAll(const std::filesystem::path& path);
void WriteAll(const std::filesystem::path& path, const std::string& text);
// The permission bits (mode & 0777) of a path.
unsigned Mode(const std::filesystem::path& path);

}  // namespace lunvar::test
