// Runs one job per index on a few threads at once, for work that mostly
// waits on other processes (a handheld's answer), where doing them one
// after the other would add up their waits.
#ifndef MODHAUL_BASE_EACH_IN_PARALLEL_H_
#define MODHAUL_BASE_EACH_IN_PARALLEL_H_

#include <cstddef>
#include <functional>

namespace modhaul {

// Calls job(i) once for every i in [0, count), on the calling thread and
// up to maxThreads - 1 more, and returns when every call has returned.
// Calls for different indexes may run at the same time, in any order.
// When no thread can be started the calling thread does all of them. The
// first exception a job throws is thrown here once all calls are done;
// later jobs still run.
void eachInParallel(size_t count, size_t maxThreads, const std::function<void(size_t)>& job);

}  // namespace modhaul

#endif  // MODHAUL_BASE_EACH_IN_PARALLEL_H_
