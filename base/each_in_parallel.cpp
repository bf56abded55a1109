#include "base/each_in_parallel.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace modhaul {

namespace {

// What the threads of one call share.
struct Work {
  size_t count;
  const std::function<void(size_t)>* job;
  std::atomic<size_t> next{0};
  std::mutex failureMutex;
  std::exception_ptr failure;

  void run() {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        (*job)(i);
      } catch (...) {
        std::lock_guard<std::mutex> held(failureMutex);
        if (!failure) failure = std::current_exception();
      }
    }
  }
};

void* runWork(void* work) {
  static_cast<Work*>(work)->run();
  return nullptr;
}

}  // namespace

// Plain POSIX threads rather than std::thread: a thread that cannot be
// started is a return code, not an exception, and nothing polymorphic is
// made or destroyed per thread (the listing runs these while it may hold
// every descriptor the process is allowed).
void eachInParallel(size_t count, size_t maxThreads, const std::function<void(size_t)>& job) {
  Work work;
  work.count = count;
  work.job = &job;
  std::vector<pthread_t> helpers;
  const size_t wanted = std::min(count, std::max<size_t>(maxThreads, 1)) - (count > 0 ? 1 : 0);
  try {
    helpers.reserve(wanted);
  } catch (const std::exception&) {
    // No room to note them: this thread does every job.
  }
  for (size_t t = 0; t < helpers.capacity() && t < wanted; ++t) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, runWork, &work) != 0) break;  // the ones started share the rest
    helpers.push_back(thread);
  }
  work.run();
  for (pthread_t thread : helpers) pthread_join(thread, nullptr);
  if (work.failure) std::rethrow_exception(work.failure);
}

}  // namespace modhaul
