// Records written by the fake programs of the hand-off tests (tests/fixtures/update).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace lunvar::test {

// The NUL-separated fields of a record file.
inline std::vector<std::string> ReadRecord(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t nul; (nul = all.find('\0', start)) != std::string::npos; start = nul + 1) {
    fields.push_back(all.substr(start, nul - start));
  }
  return fields;
}

// Waits up to 20 s for a file that a background process writes.
inline bool WaitForFile(const std::filesystem::path& p) {
  using namespace std::chrono_literals;
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
    if (std::filesystem::exists(p)) return true;
  }
  return false;
}

// Copies a fixture to `to` as a program the owner may run.
inline void InstallProgram(const std::filesystem::path& fixture, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(fixture, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

}  // namespace lunvar::test
