// The network threads of a process: one io_context per thread, each run by
// its own thread alone. A handler posted to a context is run by that
// context's thread, so a connection's steps stay on one thread and never
// wake the other idle ones (as one io_context shared by several threads
// does for every hand-off between strands).
#pragma once

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace lunvar::client {

class NetworkPool {
 public:
  // Starts `threads` threads (at least one).
  explicit NetworkPool(int threads);
  // Stops and joins the threads.
  ~NetworkPool();
  NetworkPool(const NetworkPool&) = delete;
  NetworkPool& operator=(const NetworkPool&) = delete;

  // The contexts in turn, from any thread.
  boost::asio::any_io_executor Next();
  // The first context (control connections, probes).
  boost::asio::any_io_executor Main() { return contexts_.front()->get_executor(); }
  int size() const { return static_cast<int>(contexts_.size()); }

  // Lets the threads end once their contexts run out of work; Join waits.
  void Release();
  // Ends every context at once and waits for the threads.
  void Stop();

 private:
  using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

}  // namespace lunvar::client
