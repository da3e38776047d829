// Frame decoding and re-encoding (checks/frame_check.hpp).
#include "checks/frame_check.hpp"
#include "checks/require.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lunvar::fuzz::Require(lunvar::fuzz::CheckFrame({data, size}));
  return 0;
}
