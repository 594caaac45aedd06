#pragma once

// The computer's own microphone and speaker as an engine audio device: the
// desktop's sound server (PulseAudio, or PipeWire's pulse server) with its
// default input and output. Recorded audio reaches the engine in 10 ms
// blocks as the server delivers it; playout is pulled 10 ms at a time as the
// server's output drains. Both run at the engine's 48 kHz mono; the server
// converts to what its devices take.
//
// Nothing of the audio is kept beyond the block in flight.

#include <memory>

#include "core/base/error.h"
#include "platform/webrtc/audio_device.h"

namespace hx::webrtc {

// The sound server could not be reached, or gave no input or output.
class SoundServerUnavailable : public Error {
 public:
  using Error::Error;
};

// Connects to the sound server's default input and output; throws
// SoundServerUnavailable, naming what failed, when either cannot be opened.
// Returns at once either way: a missing server is refused by its socket.
std::shared_ptr<AudioDevice> openSoundServerAudioDevice();

}  // namespace hx::webrtc
