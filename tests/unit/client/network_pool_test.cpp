#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "client/network_pool.hpp"

namespace lunvar::client {
namespace {

// The thread that runs a handler posted to `ex`.
std::thread::id RunsOn(const boost::asio::any_io_executor& ex) {
  std::promise<std::thread::id> where;
  boost::asio::post(ex, [&] { where.set_value(std::this_thread::get_id()); });
  return where.get_future().get();
}

TEST(NetworkPool, EachContextHasOneThreadOfItsOwnAndNextGoesRound) {
  NetworkPool pool(3);
  ASSERT_EQ(pool.size(), 3);
  std::vector<boost::asio::any_io_executor> picked;
  for (int i = 0; i < 6; ++i) picked.push_back(pool.Next());
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(picked[i] == picked[i + 3]) << "pick " << i << " is not the one three later";
    const std::thread::id first = RunsOn(picked[i]);
    for (int k = 0; k < 20; ++k) EXPECT_EQ(RunsOn(picked[i]), first) << "context " << i;
    threads.insert(first);
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.count(std::this_thread::get_id()));
  EXPECT_EQ(RunsOn(pool.Main()), RunsOn(picked[0]));
}

TEST(NetworkPool, StopEndsTheThreadsThoughWorkIsPending) {
  NetworkPool pool(0);  // at least one thread
  ASSERT_EQ(pool.size(), 1);
  RunsOn(pool.Next());
  pool.Stop();  // returns although the pool keeps its contexts busy until then
  pool.Stop();  // and again, as the destructor does
}

}  // namespace
}  // namespace lunvar::client
