// The version-check answer and version texts (checks/check_check.hpp).
#include "checks/check_check.hpp"
#include "checks/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lunvar::fuzz::Require(lunvar::fuzz::CheckVersionAnswer({reinterpret_cast<const char*>(data), size}));
  return 0;
}
