#pragma once

// The stream parameters a screen consumer offers PipeWire, built in C
// (pipewire_params.c): SPA's builder macros are compound literals, which
// C++ does not have.

#include <spa/pod/builder.h>

#ifdef __cplusplus
extern "C" {
#endif

// The raw video formats taken (32-bit BGRx and BGRA: what the encoders'
// conversion reads), any size and rate.
const struct spa_pod* hx_screen_formats(struct spa_pod_builder* builder);
// The same formats at exactly `width` x `height`: a virtual monitor takes
// the size its stream's consumer asks for.
const struct spa_pod* hx_screen_formats_sized(struct spa_pod_builder* builder, int width, int height);
// Buffers in shared memory the consumer maps (memfd or plain memory).
const struct spa_pod* hx_screen_buffers(struct spa_pod_builder* builder);

#ifdef __cplusplus
}
#endif
