/*
 * Passes the standard library's core count to NetworkThreadsFor; an unknown count arrives as 0 and
 * becomes two.
 */
#include "common/threads.hpp"

#include <thread>

namespace lunvar {

int DefaultNetworkThreads() {
  return NetworkThreadsFor(std::thread::hardware_concurrency());
}

}  // namespace lunvar
