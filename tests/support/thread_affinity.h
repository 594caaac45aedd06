#pragma once

// For tests of libraries that start threads of their own: which CPUs they
// end up allowed to run on when the thread that started them was narrowed.

#include <sched.h>

#include <functional>
#include <map>
#include <vector>

namespace hx::test {

// The CPUs the calling thread may use, in ascending order.
std::vector<int> allowedCPUs();

// Runs `work` on a new thread narrowed to `cpus`; answers the CPU set of
// every thread the process started meanwhile and still runs, by thread id.
std::map<int, cpu_set_t> threadsStartedWhileNarrowed(const cpu_set_t& cpus,
                                                     const std::function<void()>& work);

}  // namespace hx::test
