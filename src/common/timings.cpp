/*
 * Builds a proportionally shortened or lengthened copy of a timings record, leaving the source
 * untouched.
 */
#include "common/timings.hpp"

namespace lunvar {

Timings Timings::Scaled(double factor) const {
  auto s = [factor](Duration d) {
    // The product is computed in floating-point nanoseconds, then cut toward zero: 8 s times 0.01
    // gives 80 ms, and a result under 1 ns becomes zero.
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
        static_cast<double>(d.count()) * factor));
  };
  Timings t;
  // Pairs each field of the copy with its source. A duration missing from this list would silently
  // keep its default, unscaled, so a new field needs an entry here.
  for (auto [out, in] : {std::pair{&t.dial, dial}, {&t.authResult, authResult},
                         {&t.idleRead, idleRead}, {&t.heartbeat, heartbeat},
                         {&t.writeDeadline, writeDeadline}, {&t.localDial, localDial},
                         {&t.backoffUnit, backoffUnit}, {&t.keepAlive, keepAlive},
                         {&t.earlyRetryGap, earlyRetryGap}, {&t.warmIdle, warmIdle},
                         {&t.probe, probe}, {&t.discovery, discovery},
                         {&t.httpRequest, httpRequest},
                         {&t.downloadLowSpeed, downloadLowSpeed}, {&t.tick, tick},
                         {&t.refusalLog, refusalLog},
                         {&t.firstUpdateCheck, firstUpdateCheck},
                         {&t.updateInterval, updateInterval}, {&t.updatePause, updatePause},
                         {&t.webKeyless, webKeyless}, {&t.webIdle, webIdle},
                         {&t.webAcceptRetry, webAcceptRetry}}) {
    *out = s(in);
  }
  return t;
}

}  // namespace lunvar
