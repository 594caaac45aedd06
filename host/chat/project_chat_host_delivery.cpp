// Packets to devices: the size rules of one send, the per-channel queue behind
// a large packet, acknowledged delivery, room broadcasts, request history.

#include <algorithm>
#include <exception>
#include <utility>

#include "core/codec/json_codec.h"
#include "host/chat/chat_lines_packet_text.h"
#include "host/chat/project_chat_host.h"

namespace hx::chat {

namespace {

// The packet's JSON text. Text cut inside a character (a long line split by
// bytes) becomes U+FFFD instead of failing: a reliable packet that never
// encodes would stay queued for ever.
std::optional<std::string> encodedPacket(const ChatPacket& packet) {
  try {
    return dumpJson(packet.toJson());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the data channel takes a small packet now: the engine refuses a
// send that would take its queue past 16 MiB (room is kept for the frame
// headers of two frames).
bool takesSmallPacketNow(const ChatPeerChannel& channel) {
  const auto data = channel.dataChannel();
  return data != nullptr && data->bufferedAmount() + 2 * ProjectChatHost::immediateSendBytes <=
                                webrtc::DataChannel::kMaxBufferedBytes;
}

// The text of a room's "lines" packet of one line, as broadcastLine() fills
// it, written straight from those fields (the same text as encodedPacket()).
std::optional<std::string> encodedLines(const ChatPacket& packet) {
  try {
    return linesPacketText({.request = packet.request,
                            .room = *packet.room,
                            .project = packet.project,
                            .text = packet.text,
                            .line = packet.lines->front(),
                            .thread = packet.thread,
                            .turnID = packet.turnID});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

constexpr std::size_t kRequestLength = 36;

// Where a "lines" packet's request id stands in its JSON text: right after
// the kind, as every packet writes it; npos when it is not there.
std::size_t requestOffset(const std::string& text, const Uuid& request) {
  constexpr std::string_view head = R"({"kind":"lines","request":")";
  if (!text.starts_with(head) || text.size() < head.size() + kRequestLength ||
      text.compare(head.size(), kRequestLength, request.toString()) != 0) {
    return std::string::npos;
  }
  return head.size();
}

}  // namespace

void ProjectChatHost::send(const ChatPacket& packet, const std::string& deviceID) {
  const auto channel = currentChannel(deviceID);
  if (!channel || !channel->isOpen()) return;
  if (const std::optional<std::string> text = encodedPacket(packet)) sendOn(channel, packet, *text, deviceID);
}

void ProjectChatHost::sendOn(const std::shared_ptr<ChatPeerChannel>& channel, const ChatPacket& packet,
                             const std::string& text, const std::string& deviceID) {
  if (text.size() > maxPacketBytes) {
    if (packet.kind == "syncCatalog") {
      ChatPacket error{.kind = "error", .request = packet.request};
      error.text = std::string(tooLargeToSync);
      send(error, deviceID);
    }
    return;
  }
  OutgoingQueue& queue = outgoing_[deviceID];
  if (queue.channel != channel.get()) {
    if (queue.drain) queue.drain->cancel();
    queue = OutgoingQueue{.channel = channel.get()};
  }
  // Nothing overtakes a packet that waits for buffer space: replies and
  // history batches arrive in the order they were sent.
  if (queue.packets.empty() && text.size() <= immediateSendBytes && takesSmallPacketNow(*channel)) {
    channel->send(bytesOf(text));
    return;
  }
  const ByteView bytes = bytesOf(text);
  queue.packets.emplace_back(bytes.begin(), bytes.end());
  if (!queue.drain || queue.drain->done()) {
    queue.drain = spawn(loop_, "chat packets to " + deviceID,
                        [weak = weak_from_this(), deviceID, weakChannel = std::weak_ptr<ChatPeerChannel>(channel)]()
                            -> Task<void> { co_await drainOutgoing(weak, deviceID, weakChannel); });
  }
}

Task<void> ProjectChatHost::drainOutgoing(std::weak_ptr<ProjectChatHost> host, std::string deviceID,
                                          std::weak_ptr<ChatPeerChannel> weakChannel) {
  while (true) {
    std::shared_ptr<ChatPeerChannel> channel = weakChannel.lock();
    std::size_t size = 0;
    {
      auto self = host.lock();
      if (!self || !channel || !self->isCurrent(deviceID, channel.get())) co_return;
      const auto it = self->outgoing_.find(deviceID);
      if (it == self->outgoing_.end() || it->second.channel != channel.get() || it->second.packets.empty()) {
        co_return;
      }
      size = it->second.packets.front().size();
    }
    bool ready = true;
    // A large packet waits until the queue is down to 1 MiB; a small one
    // only when the engine would refuse it now (right behind a large one).
    if (size > immediateSendBytes || !takesSmallPacketNow(*channel)) {
      Task<bool> wait = channel->waitForBufferSpace();
      ready = co_await std::move(wait);
    }
    auto self = host.lock();
    if (!self || !self->isCurrent(deviceID, channel.get())) co_return;
    const auto it = self->outgoing_.find(deviceID);
    if (it == self->outgoing_.end() || it->second.channel != channel.get() || it->second.packets.empty()) {
      co_return;
    }
    Bytes data = std::move(it->second.packets.front());
    it->second.packets.pop_front();
    // A packet whose wait failed is dropped; a reliable one stays queued for
    // the next open channel.
    if (ready && channel->isOpen()) channel->send(data);
  }
}

void ProjectChatHost::dropOutgoing(const std::string& deviceID) {
  const auto it = outgoing_.find(deviceID);
  if (it == outgoing_.end()) return;
  if (it->second.drain) it->second.drain->cancel();
  outgoing_.erase(it);
}

void ProjectChatHost::deliverReliably(ChatPacket packet, const std::string& deviceID, const std::string* encoded,
                                      bool newRequest) {
  std::deque<ChatPacket>& queue = pendingDeliveries_[deviceID];
  const bool queued = !newRequest && std::ranges::any_of(queue, [&](const ChatPacket& p) {
    return p.request == packet.request;
  });
  const auto channel = currentChannel(deviceID);
  const bool open = channel && channel->isOpen();
  const auto sendNow = [&](const ChatPacket& kept) {
    if (!open) return;
    if (encoded != nullptr) {
      sendOn(channel, kept, *encoded, deviceID);
    } else if (const std::optional<std::string> text = encodedPacket(kept)) {
      sendOn(channel, kept, *text, deviceID);
    }
  };
  if (queued) {
    sendNow(packet);
    return;
  }
  queue.push_back(std::move(packet));
  if (queue.size() > maxPendingDeliveries) {
    queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(maxPendingDeliveries));
  }
  // Sending never changes the queue: the packet just kept is still its last.
  sendNow(queue.back());
}

void ProjectChatHost::flushPending(const std::string& deviceID) {
  const auto channel = currentChannel(deviceID);
  if (!channel || !channel->isOpen()) return;
  const auto it = pendingDeliveries_.find(deviceID);
  if (it == pendingDeliveries_.end()) return;
  // A copy: sending never changes the queue, but stay safe if it did.
  const std::deque<ChatPacket> queue = it->second;
  for (const ChatPacket& packet : queue) send(packet, deviceID);
}

void ProjectChatHost::acknowledge(const std::string& deviceID, const Uuid& request) {
  const auto it = pendingDeliveries_.find(deviceID);
  if (it == pendingDeliveries_.end()) return;
  // Request ids are unique in the queue, and acknowledgements mostly come
  // oldest first: erasing the one packet moves none of the others then.
  const auto acked = std::ranges::find(it->second, request, &ChatPacket::request);
  if (acked != it->second.end()) it->second.erase(acked);
  if (it->second.empty()) pendingDeliveries_.erase(it);
}

void ProjectChatHost::sendToWorkspace(const ChatPacket& packet, const std::set<std::string>& served) {
  // A copy: a send may change who follows the workspace.
  const std::set<std::string> workspace = workspaceDevices_;
  for (const std::string& device : workspace) {
    if (!served.contains(device)) send(packet, device);
  }
}

void ProjectChatHost::broadcastLine(const ChatLine& line, const Uuid& roomID, const std::optional<std::string>& skip,
                                    const std::optional<std::string>& turnID) {
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end()) return;
  const ActiveRoom& room = it->second;
  // One packet encoded once for every member; each member's copy gets a
  // fresh request id, written over the first one's in the text.
  ChatPacket packet{.kind = "lines"};
  packet.room = room.id;
  packet.project = room.project;
  packet.text = room.name;
  packet.lines = std::vector<ChatLine>{line};
  packet.thread = room.thread;
  packet.turnID = turnID;
  // The names copied: a send must not find them gone with the room.
  std::vector<std::string> recipients;
  for (const std::string& member : room.members) {
    if (!skip || member != *skip) recipients.push_back(member);
  }
  if (recipients.empty()) return;
  std::optional<std::string> text = encodedLines(packet);
  const std::size_t requestAt = text ? requestOffset(*text, packet.request) : std::string::npos;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    if (i > 0) {
      packet.request = Uuid::random();
      if (requestAt == std::string::npos) {
        text = encodedPacket(packet);
      } else {
        text->replace(requestAt, kRequestLength, packet.request.toString());
      }
    }
    const std::string* encoded = text ? &*text : nullptr;
    if (i + 1 == recipients.size()) {
      deliverReliably(std::move(packet), recipients[i], encoded, true);
    } else {
      deliverReliably(packet, recipients[i], encoded, true);
    }
  }
}

void ProjectChatHost::broadcastLineToThreadRooms(const ChatLine& line, const Uuid& roomID,
                                                 const std::optional<std::string>& skip) {
  broadcastLine(line, roomID, skip, std::nullopt);
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end() || !it->second.hasThread()) return;
  const ActiveRoom room = it->second;
  std::vector<Uuid> others;
  for (const auto& [id, other] : rooms_) {
    if (id != room.id && other.thread == room.thread && other.project == room.project) others.push_back(id);
  }
  for (const Uuid& id : others) broadcastLine(line, id, skip, std::nullopt);
}

void ProjectChatHost::announceRoomThread(const Uuid& roomID, const std::optional<std::string>& turnID,
                                         const std::optional<Uuid>& clientMessageID) {
  const auto it = rooms_.find(roomID);
  if (it == rooms_.end()) return;
  const ActiveRoom room = it->second;
  for (const std::string& member : room.members) {
    ChatPacket packet{.kind = "thread"};
    packet.room = room.id;
    packet.project = room.project;
    packet.text = room.name;
    packet.thread = room.thread;
    packet.turnID = turnID;
    packet.clientMessageID = clientMessageID;
    deliverReliably(packet, member);
  }
  if (!room.thread) return;
  std::vector<ActiveRoom> others;
  for (const auto& [id, other] : rooms_) {
    if (id != room.id && other.thread == room.thread && other.project == room.project) others.push_back(other);
  }
  for (const ActiveRoom& other : others) {
    for (const std::string& member : other.members) {
      ChatPacket packet{.kind = "threadUpdated"};
      packet.room = other.id;
      packet.project = other.project;
      packet.thread = other.thread;
      send(packet, member);
    }
  }
}

bool ProjectChatHost::registerRequest(const Uuid& request) {
  if (std::ranges::find(processedRequests_, request) != processedRequests_.end()) return false;
  processedRequests_.push_back(request);
  while (processedRequests_.size() > maxProcessedRequests) processedRequests_.pop_front();
  return true;
}

void ProjectChatHost::sendFileSignal(const std::string& deviceID, const std::string& signal) {
  ChatPacket packet{.kind = "fileSignal"};
  packet.text = signal;
  send(packet, deviceID);
}

}  // namespace hx::chat
