// Every duration the program waits for, in one record. Tests pass a scaled copy.
#pragma once

#include <chrono>

namespace lunvar {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct Timings {
  // Tunnel engine.
  Duration dial = 8s;            // TCP connect + TLS handshake to a tunnel server
  Duration authResult = 20s;     // authentication result after the authentication frame
  Duration idleRead = 90s;       // read deadline on control and work connections, UDP local reads
  Duration heartbeat = 15s;      // heartbeat period on the control connection
  Duration writeDeadline = 15s;  // every frame write and every local write
  Duration localDial = 5s;       // dial of the local service
  Duration backoffUnit = 1s;     // reconnect waits are 2^n of this unit (2, 4, 8, 16, 32)
  Duration keepAlive = 30s;      // TCP keep-alive idle time and probe interval
  Duration earlyRetryGap = 2s;   // at least this between two retries a network change brings forward
  // A spare work connection (dialled ahead while visitors arrive) that no
  // visitor took within this is closed, and no new one is dialled until the
  // next visitor: an idle client holds no extra connection. Well below the
  // time a server gives a new connection to send its first frame (10 s on
  // the substitute server), so that the server never closes a spare first.
  // Zero: no spare.
  Duration warmIdle = 3s;
  // Service.
  Duration probe = 6s;           // each diagnostic probe
  Duration discovery = 15s;      // tunnel discovery request
  Duration httpRequest = 30s;    // version check; response headers of a download
  Duration downloadLowSpeed = 30s;  // a download body bringing under 1 KiB in this time fails
  Duration tick = 1s;            // statistics ticker
  Duration refusalLog = 60s;     // refused visitors: one log line per address per this period
  // Updates.
  Duration firstUpdateCheck = 3s;
  Duration updateInterval = 1h;
  Duration updatePause = 600ms;
  // Headless web interface.
  Duration webKeyless = 5s;        // a connection without the key must send a whole request by then
  Duration webIdle = 30s;          // between the requests of a connection that showed the key
  Duration webAcceptRetry = 100ms; // pause of the accept loop while descriptors are short

  // A copy with every duration multiplied by `factor` (tests use small factors).
  Timings Scaled(double factor) const;
};

}  // namespace lunvar
