#include "platform/video/encoder_threads.h"

#include <sched.h>

#include <algorithm>
#include <bit>

namespace hx::video {

int knownCpusOfCallingThread() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus);
}

int cpusOfCallingThread() { return std::max(1, knownCpusOfCallingThread()); }

int tileColumnsLog2(int width) {
  constexpr int kNarrowestTile = 960;
  const auto columns = static_cast<unsigned>(std::max(1, width / kNarrowestTile));
  return std::min(6, static_cast<int>(std::bit_width(columns)) - 1);
}

}  // namespace hx::video
