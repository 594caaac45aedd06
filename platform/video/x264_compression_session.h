#pragma once

#include "platform/video/compression_session.h"

namespace hx::video {

// The H.264 session over libx264; createCompressionSession chooses it.
Status createX264CompressionSession(const SessionInit& init, OutputCallback output,
                                    std::unique_ptr<CompressionSession>& session);

}  // namespace hx::video
