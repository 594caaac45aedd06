#pragma once

#include "platform/video/compression_session.h"

namespace hx::video {

// The AV1 session over libaom; createCompressionSession chooses it.
Status createAV1CompressionSession(const SessionInit& init, OutputCallback output,
                                   std::unique_ptr<CompressionSession>& session);

}  // namespace hx::video
