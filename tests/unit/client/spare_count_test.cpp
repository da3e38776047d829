// The number of spare work connections follows the visitors' pace.
#include "client/spare_count.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lunvar::client {
namespace {

enum class Event { TookReady, TookInHandshake, NoneLeft };

TEST(SpareCount, FollowsThePaceOfTheVisitors) {
  struct Case {
    std::string name;
    std::vector<Event> events;
    std::size_t wanted;
  };
  using enum Event;
  const std::vector<Case> cases = {
      {"at first", {}, 1},
      {"visitors slower than a handshake", {TookReady, TookReady, TookReady}, 1},
      {"one visitor faster", {TookReady, TookInHandshake}, 2},
      {"a steady fast pace is met and kept", {TookInHandshake, TookReady, TookReady}, 2},
      {"never more than the cap",
       {TookInHandshake, TookInHandshake, TookInHandshake, TookInHandshake, TookInHandshake},
       SpareCount::kMax},
      {"after the spares expired, one again", {TookInHandshake, TookInHandshake, NoneLeft}, 1},
  };
  for (const auto& c : cases) {
    SpareCount count;
    for (Event e : c.events) {
      if (e == NoneLeft) {
        count.NoneLeft();
      } else {
        count.Took(e == TookReady);
      }
    }
    EXPECT_EQ(count.wanted(), c.wanted) << c.name;
  }
}

}  // namespace
}  // namespace lunvar::client
