#pragma once

#include <memory>
#include <span>

#include "common/files/file_transfer_engine.h"
#include "common/files/loop_handoff.h"

namespace hx {

// A file transfer engine whose file thread hands work to the loop through
// `handoff`: the handoff is abandoned before the engine (and so its file
// thread) goes, whoever drops the engine last.
inline std::shared_ptr<FileTransferEngine> makeHandedOffEngine(
    EventLoop& loop, std::shared_ptr<webrtc::PeerConnectionFactory> factory, Uuid connectionID,
    bool isInitiator, std::span<const RelayICE> iceServers, FileTransferEngine::Options options,
    std::shared_ptr<LoopHandoff> handoff) {
  return std::shared_ptr<FileTransferEngine>(
      new FileTransferEngine(loop, std::move(factory), connectionID, isInitiator, iceServers,
                             std::move(options)),
      [handoff = std::move(handoff)](FileTransferEngine* engine) {
        handoff->abandon();
        delete engine;
      });
}

}  // namespace hx
