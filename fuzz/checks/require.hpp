// The properties behind the fuzz targets, shared with the unit test that
// replays the seed corpora and the saved regression inputs. Each check
// returns an empty text when the input passed, else what went wrong.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lunvar::fuzz {

// For the fuzz targets: a failed property is a crash, so libFuzzer keeps the input.
inline void Require(const std::string& problem) {
  if (problem.empty()) return;
  std::fprintf(stderr, "property failed: %s\n", problem.c_str());
  std::abort();
}

}  // namespace lunvar::fuzz
