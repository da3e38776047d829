/*
 * Does the arithmetic on finished latency measurements, with no I/O of its own: samples are
 * reduced to a median, the results are compared to mark one winner, and then turned into JSON.
 * Marking has to precede the conversion, which copies the flag as it stands.
 */
#include "client/latency.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>

namespace lunvar::client {

double MedianMs(std::vector<double> samples) {
  // Without this, the even branch would index samples[mid - 1] with mid at 0.
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Sorted {10, 12, 20} gives mid 1 and 12; {10, 20} also gives mid 1 and the mean 15.
  const size_t mid = samples.size() / 2;
  const double median =
      samples.size() % 2 == 1 ? samples[mid] : (samples[mid - 1] + samples[mid]) / 2;
  return std::round(median * 100) / 100;
}

void MarkFastest(std::vector<ServerLatency>& results) {
  ServerLatency* best = nullptr;
  for (auto& r : results) {
    r.Fastest = false;
    // The strict comparison keeps the earlier result on a tie: 20 + 30 stays ahead of 10 + 40.
    if (r.Ok && (!best || r.ConnectMs + r.HandshakeMs < best->ConnectMs + best->HandshakeMs)) {
      best = &r;
    }
  }
  if (best) best->Fastest = true;
}

boost::json::value ToJSON(const ServerLatency& r) {
  return boost::json::object{{"id", r.ID},
                             {"name", r.Name},
                             {"address", r.Address},
                             {"ok", r.Ok},
                             {"connectMs", r.ConnectMs},
                             {"handshakeMs", r.HandshakeMs},
                             {"error", r.Error},
                             {"fastest", r.Fastest}};
}

boost::json::value ToJSON(const std::vector<ServerLatency>& results) {
  boost::json::array a;
  for (const auto& r : results) a.push_back(ToJSON(r));
  return a;
}

}  // namespace lunvar::client
