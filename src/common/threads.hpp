// How many network threads a process runs: one per core, never fewer than
// two (a relay's two directions can then run at once), at most a cap (beyond
// it more threads only add memory and wake-ups).
#pragma once

namespace lunvar {

inline constexpr int MaxNetworkThreads = 8;

constexpr int NetworkThreadsFor(unsigned cores) {
  if (cores < 2) return 2;
  return cores > unsigned(MaxNetworkThreads) ? MaxNetworkThreads : int(cores);
}

// NetworkThreadsFor this machine's cores (two when it cannot tell).
int DefaultNetworkThreads();

}  // namespace lunvar
