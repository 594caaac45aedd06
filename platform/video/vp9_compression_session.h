#pragma once

#include "platform/video/compression_session.h"

namespace hx::video {

// The VP9 session over libvpx; createCompressionSession chooses it.
Status createVP9CompressionSession(const SessionInit& init, OutputCallback output,
                                   std::unique_ptr<CompressionSession>& session);

}  // namespace hx::video
