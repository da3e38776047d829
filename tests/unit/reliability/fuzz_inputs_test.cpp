// Replays the fuzz targets' seed corpora and every saved regression input
// (tests/fixtures/fuzz/<target>/ and tests/fixtures/fuzz/regressions/<target>/)
// through the same properties the fuzzers check, in the ordinary build.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checks/check_check.hpp"
#include "checks/config_check.hpp"
#include "checks/discovery_check.hpp"
#include "checks/frame_check.hpp"
#include "checks/import_check.hpp"
#include "support/temp_home.hpp"

namespace lunvar::test {
namespace {
namespace fs = std::filesystem;

// The files of one target: its seeds, then its saved regression inputs.
std::vector<fs::path> Inputs(const std::string& target) {
  const fs::path root = fs::path(LUNVAR_FIXTURES_DIR) / "fuzz";
  std::vector<fs::path> out;
  for (const fs::path& dir : {root / target, root / "regressions" / target}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FuzzInputs : public TempHome, public testing::WithParamInterface<std::string> {
 protected:
  std::string Check(const std::string& data) {
    const std::string& t = GetParam();
    if (t == "frame") return fuzz::CheckFrame({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    if (t == "config") return fuzz::ConfigCheck(root())(data);
    if (t == "import") return fuzz::CheckImport(data);
    if (t == "check") return fuzz::CheckVersionAnswer(data);
    if (t == "discovery") return fuzz::CheckDiscovery(data);
    return "no such target";
  }
};

// Every file of the target is read (files may be added without rebuilding).
TEST_P(FuzzInputs, PassTheirTargetsProperties) {
  const auto files = Inputs(GetParam());
  ASSERT_FALSE(files.empty()) << "no seeds for " << GetParam();
  for (const auto& file : files) {
    EXPECT_EQ(Check(ReadBytes(file)), "") << file;
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzInputs,
                         testing::Values("frame", "config", "import", "check", "discovery"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace lunvar::test
