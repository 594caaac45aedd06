#pragma once

#include "platform/video/compression_session.h"

namespace hx::video {

// The HEVC session over libx265; createCompressionSession chooses it.
Status createX265CompressionSession(const SessionInit& init, OutputCallback output,
                                    std::unique_ptr<CompressionSession>& session);

}  // namespace hx::video
