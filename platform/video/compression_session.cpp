#include "platform/video/compression_session.h"

#include "platform/video/x264_compression_session.h"
#include "platform/video/x265_compression_session.h"

namespace hx::video {

Status createCompressionSession(const SessionInit& init, OutputCallback output,
                                std::unique_ptr<CompressionSession>& session) {
  switch (init.codec) {
    case Codec::hevc:
      return createX265CompressionSession(init, std::move(output), session);
    case Codec::h264:
      return createX264CompressionSession(init, std::move(output), session);
  }
  return encoderNotFound;
}

}  // namespace hx::video
