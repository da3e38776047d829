// Configuration import of JSON and YAML texts (checks/import_check.hpp).
#include "checks/import_check.hpp"
#include "checks/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lunvar::fuzz::Require(lunvar::fuzz::CheckImport({reinterpret_cast<const char*>(data), size}));
  return 0;
}
