#pragma once

namespace hx::video {

// The CPUs the calling thread may use. The encoders' worker threads start
// on the thread that opens or first drives the library and keep its CPU
// set, so this many keep them busy.
int cpusOfCallingThread();
// The same, or 0 when the system does not say.
int knownCpusOfCallingThread();

// Tile columns (as a power of two) for `threads` workers, one column each;
// the libraries narrow it to what the picture's width allows.
int tileColumnsLog2(int threads);

}  // namespace hx::video
