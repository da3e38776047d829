// The configuration decoder, Load, Save (checks/config_check.hpp), in a
// private folder under TMPDIR (else tmpfs, else /tmp), removed at exit.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "checks/config_check.hpp"
#include "checks/require.hpp"

namespace {
std::unique_ptr<lunvar::fuzz::ConfigCheck> check;
std::filesystem::path dir;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string where = "/tmp";
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    where = tmp;
  } else if (access("/dev/shm", W_OK) == 0) {
    where = "/dev/shm";  // Save syncs every file it writes
  }
  std::string tmpl = where + "/lunvar-fuzz-config-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) lunvar::fuzz::Require("mkdtemp failed");
  dir = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  });
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmpl + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  check = std::make_unique<lunvar::fuzz::ConfigCheck>(dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lunvar::fuzz::Require((*check)({reinterpret_cast<const char*>(data), size}));
  return 0;
}
