// Each device's chat relay session and the peer channel negotiated over it:
// the device offers, the host answers. Signals travel as one JSON object per
// sealed relay message; packets as one JSON object per data-channel message.

#include <exception>
#include <string_view>
#include <utility>

#include "core/codec/json_codec.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// The record in one JSON message from a device; none for anything else.
template <class T>
std::optional<T> decodedMessage(ByteView data) {
  try {
    return T::fromJson(parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<ChatPeerChannel> ProjectChatHost::currentChannel(const std::string& deviceID) const {
  const auto it = peerChannels_.find(deviceID);
  return it == peerChannels_.end() ? nullptr : it->second;
}

bool ProjectChatHost::isCurrent(const std::string& deviceID, const ChatPeerChannel* channel) const {
  const auto it = peerChannels_.find(deviceID);
  return channel != nullptr && it != peerChannels_.end() && it->second.get() == channel;
}

std::shared_ptr<ChatPeerChannel> ProjectChatHost::takeChannel(const std::string& deviceID) {
  dropOutgoing(deviceID);
  const auto it = peerChannels_.find(deviceID);
  if (it == peerChannels_.end()) return nullptr;
  auto channel = std::move(it->second);
  peerChannels_.erase(it);
  return channel;
}

void ProjectChatHost::adoptSession(std::shared_ptr<RelaySession> session, const std::string& deviceID) {
  loop_.checkCurrent();
  // Also for the session already filed (a new handshake): the device offers
  // again on the new secure channel.
  if (auto channel = takeChannel(deviceID)) channel->close(false, std::nullopt);
  sessions_[deviceID] = session;
  session->onData = [weak = weak_from_this(), weakSession = std::weak_ptr<RelaySession>(session),
                     deviceID](Bytes data) {
    auto self = weak.lock();
    auto session = weakSession.lock();
    if (self && session) self->receiveSignalData(data, session, deviceID);
  };
}

void ProjectChatHost::receiveSignalData(ByteView data, const std::shared_ptr<RelaySession>& session,
                                        const std::string& deviceID) {
  const auto it = sessions_.find(deviceID);
  if (it == sessions_.end() || it->second != session) return;
  // What is not a signal is dropped without a word.
  if (const auto signal = decodedMessage<ChatChannelSignal>(data)) handleChannelSignal(*signal, deviceID, session);
}

void ProjectChatHost::handleChannelSignal(const ChatChannelSignal& signal, const std::string& deviceID,
                                          const std::shared_ptr<RelaySession>& session) {
  if (signal.kind != "offer") {
    const auto channel = currentChannel(deviceID);
    if (channel && channel->connectionID() == signal.connectionID) channel->handleSignal(signal);
    return;
  }
  // Unfiled first, so that the old channel's own callbacks find it stale.
  if (auto old = takeChannel(deviceID)) old->close(false, std::nullopt);
  const std::vector<RelayICE> ice = iceServers();
  auto channel = ChatPeerChannel::make(loop_, factory_, signal.connectionID, false, ice);
  // Wired and filed before it sees the offer: its answer already finds
  // itself current.
  wireChannel(channel, session, deviceID);
  peerChannels_[deviceID] = channel;
  channel->handleSignal(signal);
}

void ProjectChatHost::wireChannel(const std::shared_ptr<ChatPeerChannel>& channel,
                                  const std::shared_ptr<RelaySession>& session, const std::string& deviceID) {
  const std::weak_ptr<ProjectChatHost> weak = weak_from_this();
  const std::weak_ptr<ChatPeerChannel> weakChannel = channel;
  channel->onSignal = [weak, weakSession = std::weak_ptr<RelaySession>(session), weakChannel,
                       deviceID](const ChatChannelSignal& signal) {
    auto self = weak.lock();
    auto session = weakSession.lock();
    auto channel = weakChannel.lock();
    if (!self || !session || !channel) return;
    const auto filed = self->sessions_.find(deviceID);
    if (filed == self->sessions_.end() || filed->second != session) return;
    if (!self->isCurrent(deviceID, channel.get())) return;
    std::string text;
    try {
      text = dumpJson(signal.toJson());
    } catch (const std::exception&) {
      return;
    }
    session->send(bytesOf(text));
  };
  channel->onOpen = [weak, weakChannel, deviceID] {
    auto self = weak.lock();
    auto channel = weakChannel.lock();
    if (self && channel) self->channelDidOpen(channel, deviceID);
  };
  channel->onMessage = [weak, weakChannel, deviceID](Bytes data) {
    auto self = weak.lock();
    auto channel = weakChannel.lock();
    if (self && channel) self->receivePacketData(data, channel, deviceID);
  };
  channel->onClosed = [weak, weakChannel, deviceID](std::optional<std::string>) {
    auto self = weak.lock();
    auto channel = weakChannel.lock();
    if (self && channel) self->channelDidClose(channel, deviceID);
  };
}

void ProjectChatHost::channelDidOpen(const std::shared_ptr<ChatPeerChannel>& channel, const std::string& deviceID) {
  if (!isCurrent(deviceID, channel.get())) return;
  for (const ChatCall& call : calls()) {
    if (call.phone == deviceID && call.connected) cancelDeadline(call.id);
  }
  flushPending(deviceID);
  reconcileRetainedThreads();
}

void ProjectChatHost::channelDidClose(const std::shared_ptr<ChatPeerChannel>& channel,
                                      const std::string& deviceID) {
  if (!isCurrent(deviceID, channel.get())) return;
  takeChannel(deviceID);
  removeWorkspaceDevice(deviceID);
  reconcileRetainedThreads();
}

void ProjectChatHost::receivePacketData(ByteView data, const std::shared_ptr<ChatPeerChannel>& channel,
                                        const std::string& deviceID) {
  if (!isCurrent(deviceID, channel.get())) return;
  if (const auto request = ChatPacket::compactLineAckRequest(
          std::string_view(reinterpret_cast<const char*>(data.data()), data.size()))) {
    acknowledge(deviceID, *request);
    return;
  }
  // What is not a packet is dropped without a word.
  if (const auto packet = decodedMessage<ChatPacket>(data)) handlePacket(*packet, deviceID);
}

}  // namespace hx::chat
