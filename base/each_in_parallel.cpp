#include "base/each_in_parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace modhaul {

void eachInParallel(size_t count, size_t maxThreads, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        job(i);
      } catch (...) {
        std::lock_guard<std::mutex> held(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  std::vector<std::thread> helpers;
  const size_t wanted = std::min(count, std::max<size_t>(maxThreads, 1)) - (count > 0 ? 1 : 0);
  try {
    helpers.reserve(wanted);
    for (size_t t = 0; t < wanted; ++t) helpers.emplace_back(work);
  } catch (const std::exception&) {
    // Out of threads or memory: the ones started and this one share the rest.
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace modhaul
