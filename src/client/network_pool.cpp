/*
 * Runs a fixed set of contexts, one thread each, and hands them out in rotation. Work guards keep
 * idle contexts running until Release or Stop drops them; Stop also abandons queued handlers.
 */
#include "client/network_pool.hpp"

#include <algorithm>

namespace lunvar::client {

NetworkPool::NetworkPool(int threads) {
  const int n = std::max(1, threads);
  for (int i = 0; i < n; ++i) {
    // One thread per context: the context may skip its internal locking.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    guards_.emplace_back(contexts_.back()->get_executor());
  }
  // Threads start once all contexts and guards exist.
  for (auto& c : contexts_) threads_.emplace_back([io = c.get()] { io->run(); });
}

NetworkPool::~NetworkPool() { Stop(); }

boost::asio::any_io_executor NetworkPool::Next() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed);
  return contexts_[i % contexts_.size()]->get_executor();
}

void NetworkPool::Release() { guards_.clear(); }

void NetworkPool::Stop() {
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : threads_) {
    // Allows a repeated Stop, such as the destructor's after an explicit one.
    if (t.joinable()) t.join();
  }
}

}  // namespace lunvar::client
