#pragma once

// Keeps Mesa's software OpenGL driver loaded until the process ends, so that
// the leak check at exit can name what the driver keeps (and the
// suppressions of library_leak_suppressions.cpp skip it) instead of reporting
// memory of an unloaded module. Include once in a test program that draws
// with OpenGL.

#include <dlfcn.h>

namespace hx::test {

[[maybe_unused]] inline void* const pinnedMesaDriver =
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);

}  // namespace hx::test
