#pragma once

// How the compression session opens x265 for real-time screen content, for
// the few places that drive x265 themselves to compare against it (the
// encoder benchmark). Everything else goes through compression_session.h.

#include <sched.h>
#include <x265.h>

#include <set>

namespace hx::video {

// x265's worker threads move themselves onto every CPU of their NUMA node
// when they start, out of the CPU set the process was confined to. Made just
// before x265_encoder_open, this notes the threads there are and the CPU set
// of the calling thread; confine(), once the encoder has produced a picture
// (by then its threads have started), gives every thread started since then
// that CPU set back. Threads other code starts in between get the same set,
// which is the process's own as long as nobody narrowed the caller's.
class X265ThreadConfinement {
 public:
  X265ThreadConfinement();
  void confine();

 private:
  std::set<int> before_;
  cpu_set_t cpus_;
  bool done_ = false;
};

// Fills a parameter set made by x265_param_alloc: ultrafast / zero latency,
// no B-frames, no look-ahead, one frame thread, no scene cuts, key frames
// and every picture's QP chosen by the caller, no adaptive quantisation,
// length-prefixed units without SEI or repeated headers, Main profile, a
// thread pool of as many threads as the calling thread may use CPUs.
// False when x265 refuses the preset or the profile.
bool applyScreenContentSettings(x265_param& param, int width, int height, int framesPerSecond);

}  // namespace hx::video
