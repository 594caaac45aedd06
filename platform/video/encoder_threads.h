#pragma once

namespace hx::video {

// The CPUs the calling thread may use. The encoders' worker threads start
// on the thread that opens or first drives the library and keep its CPU
// set, so this many keep them busy.
int cpusOfCallingThread();
// The same, or 0 when the system does not say.
int knownCpusOfCallingThread();

// Tile columns (as a power of two) for a picture `width` pixels wide, each
// at least 960 pixels wide; never more than the libraries allow. The
// workers share each tile's rows (row multithreading), so the layout, and
// with it the stream, is the same whatever the CPUs: with libaom 3.6 the
// narrower tiles that one column per CPU gave (four or more at 1080p, from
// four CPUs on) spoil screen content (its palette mode): the picture after
// a forced key frame came out at 25.7 dB against 36.1 with one or two
// columns (measured at 20 Mbit/s).
int tileColumnsLog2(int width);

}  // namespace hx::video
