// The pure parts of the latency measurement: medians and the fastest mark.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "client/latency.hpp"

namespace lunvar::client {
namespace {

TEST(Latency, MedianOfSamples) {
  struct Case {
    std::vector<double> samples;
    double median;
  } cases[] = {
      {{}, 0},
      {{4.2}, 4.2},
      {{9.0, 1.0, 5.0}, 5.0},        // order does not matter
      {{1.0, 100.0, 2.0}, 2.0},      // one slow sample does not move it
      {{1.0, 2.0, 3.0, 10.0}, 2.5},  // even count: the middle two
      {{1.23456, 1.23456, 1.23456}, 1.23},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(MedianMs(c.samples), c.median);
}

ServerLatency Result(std::string id, bool ok, double connect, double handshake) {
  return {id, id, id + ":5432", ok, connect, handshake, ok ? "" : "无法连接到服务器：x", true};
}

std::string FastestOf(std::vector<ServerLatency> results) {
  MarkFastest(results);
  std::string fastest;
  for (const auto& r : results) {
    if (r.Fastest) fastest += (fastest.empty() ? "" : ",") + r.ID;
  }
  return fastest;
}

TEST(Latency, TheFastestIsTheReachableServerWithTheSmallestTotal) {
  struct Case {
    const char* name;
    std::vector<ServerLatency> results;
    std::string fastest;
  } cases[] = {
      {"none", {}, ""},
      {"all unreachable", {Result("a", false, 0, 0), Result("b", false, 0, 0)}, ""},
      {"an unreachable zero never wins", {Result("a", false, 0, 0), Result("b", true, 3, 4)}, "b"},
      {"connect plus handshake", {Result("a", true, 1, 9), Result("b", true, 4, 4)}, "b"},
      {"a tie goes to the first", {Result("a", true, 2, 2), Result("b", true, 1, 3)}, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(FastestOf(c.results), c.fastest) << c.name;
}

TEST(Latency, JSONHasTheInterfaceKeys) {
  auto v = ToJSON(std::vector<ServerLatency>{Result("a", true, 1.5, 2.25)});
  EXPECT_EQ(boost::json::serialize(v),
            R"([{"id":"a","name":"a","address":"a:5432","ok":true,"connectMs":1.5E0,)"
            R"("handshakeMs":2.25E0,"error":"","fastest":true}])");
}

}  // namespace
}  // namespace lunvar::client
