// The discovery answer (checks/discovery_check.hpp).
#include "checks/discovery_check.hpp"
#include "checks/require.hpp"

// Passes each fuzz input to CheckDiscovery as a character view and requires its result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lunvar::fuzz::Require(lunvar::fuzz::CheckDiscovery({reinterpret_cast<const char*>(data), size}));
  return 0;
}
