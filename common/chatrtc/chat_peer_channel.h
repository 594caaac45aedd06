#pragma once

// One project chat between a device and this host over its own WebRTC peer
// connection with exactly one data channel, "hx-chat-v1". The side that
// starts the chat creates the channel and offers; the other answers and
// adopts it. Signalling is the owner's: every outgoing signal goes through
// onSignal, every incoming one comes back through handleSignal().
//
// Messages are opaque byte strings of up to 16 MiB, cut into binary frames
// and reassembled by ChatChannelWire and ChatChannelAssembler. Flow control is
// the owner's: await waitForBufferSpace() before each large message.
//
// Threads: everything runs on the loop the factory's connections live on.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/chat_channel_assembler.h"
#include "core/protocol/chat_channel_signal.h"
#include "core/protocol/relay_ice.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "platform/webrtc/peer_connection.h"

namespace hx {

class ChatPeerChannel : public std::enable_shared_from_this<ChatPeerChannel> {
 public:
  static constexpr std::size_t maxSignalSDPBytes = 31999;
  static constexpr std::size_t maxCandidateBytes = 4095;
  static constexpr std::size_t maxPendingCandidates = 128;
  static constexpr Seconds bufferPollInterval{0.025};
  static constexpr Seconds defaultBufferTimeout{10};
  static constexpr Seconds disconnectGrace{2};

  // Builds the peer connection at once (and, on the initiator, the data
  // channel). A factory that cannot make a connection leaves a channel that
  // never opens and whose send() returns false.
  static std::shared_ptr<ChatPeerChannel> make(
      EventLoop& loop, std::shared_ptr<webrtc::PeerConnectionFactory> factory,
      const Uuid& connectionID, bool isInitiator, std::span<const RelayICE> iceServers);
  ~ChatPeerChannel();
  ChatPeerChannel(const ChatPeerChannel&) = delete;
  ChatPeerChannel& operator=(const ChatPeerChannel&) = delete;

  std::function<void(const ChatChannelSignal&)> onSignal;
  std::function<void()> onOpen;  // at most once
  std::function<void(Bytes)> onMessage;
  std::function<void(std::optional<std::string> reason)> onClosed;  // exactly once

  // Initiator only: makes the offer and hands it to onSignal.
  void startOffer();
  void handleSignal(const ChatChannelSignal& signal);
  // True when every frame of the message was accepted by the data channel.
  // Never waits; frames sent before a refusal are not taken back.
  bool send(ByteView message);
  // True once the channel is open with at most maxBufferedBytes queued;
  // false when the time-out passes first, the channel closes, or the wait is
  // cancelled.
  Task<bool> waitForBufferSpace(Seconds timeout = defaultBufferTimeout);
  void close(bool signalPeer, std::optional<std::string> reason);

  bool isOpen() const;
  bool isLive() const;
  bool isClosed() const { return closed_; }
  const Uuid& connectionID() const { return connectionID_; }
  // The data channel, for its buffered amount; null before it exists and
  // after close.
  std::shared_ptr<webrtc::DataChannel> dataChannel() const { return channel_; }

 private:
  ChatPeerChannel(EventLoop& loop, const Uuid& connectionID, bool isInitiator);
  void build(webrtc::PeerConnectionFactory& factory, std::span<const RelayICE> iceServers);
  void adopt(std::shared_ptr<webrtc::DataChannel> channel);
  void wire(const std::shared_ptr<webrtc::DataChannel>& channel);
  void channelState(const webrtc::DataChannel* from, webrtc::DataChannelState state);
  void received(const webrtc::DataChannel* from, ByteView data);
  void healthChanged(bool connected, bool disconnected, bool failed);
  void addPendingCandidates();
  void applyRemote(webrtc::SdpType type, const std::string& sdp);
  void sendDescription(const webrtc::SessionDescription& description, const char* kind);
  void emit(ChatChannelSignal signal);

  EventLoop& loop_;
  Uuid connectionID_;
  bool isInitiator_;
  std::shared_ptr<webrtc::PeerConnection> peer_;
  std::shared_ptr<webrtc::DataChannel> channel_;
  std::vector<webrtc::IceCandidate> pendingCandidates_;
  ChatChannelAssembler assembler_;
  bool closed_ = false;
  bool openedOnce_ = false;
  // Held from a disconnected state until a connected one clears it, even
  // after the check found the connection live again.
  std::optional<Timer> disconnectGrace_;
};

}  // namespace hx
