#include "tests/support/thread_affinity.h"

#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace hx::test {
namespace {

std::set<int> threadsOfProcess() {
  std::set<int> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    threads.insert(std::stoi(entry.path().filename().string()));
  return threads;
}

}  // namespace

std::vector<int> allowedCPUs() {
  cpu_set_t given;
  CPU_ZERO(&given);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof given, &given) != 0) return cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &given)) cpus.push_back(cpu);
  }
  return cpus;
}

std::map<int, cpu_set_t> threadsStartedWhileNarrowed(const cpu_set_t& cpus,
                                                     const std::function<void()>& work) {
  std::set<int> before;
  std::thread narrowed([&] {
    sched_setaffinity(0, sizeof cpus, &cpus);
    before = threadsOfProcess();
    work();
  });
  narrowed.join();
  std::map<int, cpu_set_t> started;
  for (const int thread : threadsOfProcess()) {
    cpu_set_t allowed;
    if (!before.contains(thread) && sched_getaffinity(thread, sizeof allowed, &allowed) == 0)
      started[thread] = allowed;
  }
  return started;
}

}  // namespace hx::test
