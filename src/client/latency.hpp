// Server latency: for every configured server the TCP connect time and the
// full TLS handshake time (with the pinned key check), as medians of a few
// samples, and which reachable server answers fastest.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <vector>

namespace lunvar::client {

// Samples taken per server.
inline constexpr int kLatencySamples = 3;

// One server's result, as the interface receives it.
struct ServerLatency {
  std::string ID;
  std::string Name;
  std::string Address;
  bool Ok = false;
  double ConnectMs = 0;    // median TCP connect time
  double HandshakeMs = 0;  // median TLS handshake time after the connect
  std::string Error;       // a sentence for the user when not ok, else ""
  bool Fastest = false;    // the reachable server with the smallest connect + handshake
};

// The median of `samples` (the mean of the middle two for an even count);
// 0 for none. Rounded to hundredths of a millisecond.
double MedianMs(std::vector<double> samples);

// Marks the first ok result with the smallest connect + handshake time as the
// fastest, and clears the mark on all others.
void MarkFastest(std::vector<ServerLatency>& results);

boost::json::value ToJSON(const ServerLatency&);
boost::json::value ToJSON(const std::vector<ServerLatency>&);

}  // namespace lunvar::client
