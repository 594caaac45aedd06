#include "tests/support/chat/chat_device_peer.h"

#include <algorithm>
#include <utility>

#include "core/codec/json_codec.h"
#include "remote/chatrooms/chat_room_merge.h"
#include "remote/chatrooms/chat_room_rules.h"

namespace hx::test {

namespace {

// The kinds a client acknowledges with "lineAck".
bool isAcknowledged(std::string_view kind) {
  return kind == "lines" || kind == "thread" || kind == "shellOutput";
}

}  // namespace

ChatDevicePeer::ChatDevicePeer(const FakeRelay& relay, EventLoop& loop,
                               std::shared_ptr<webrtc::PeerConnectionFactory> factory,
                               const std::string& name, const std::filesystem::path& historyFolder)
    : loop_(loop),
      relay_(relay),
      relayPeer_(relay, loop, name),
      factory_(std::move(factory)),
      store_(historyFolder / "ClientChats", historyFolder / "ClientAttachments") {}

ChatDevicePeer::~ChatDevicePeer() {
  if (channel_) channel_->close(false, std::nullopt);
  channel_.reset();
}

bool ChatDevicePeer::pair(const RelayDevice& host, const std::string& pairingToken) {
  Json connect = {{"op", "connect"},
                  {"service", relay_.origin()},
                  {"endpoint", "desktop"},
                  {"hostID", host.id},
                  {"pairingToken", pairingToken}};
  if (hardwareModel_) connect["hardwareModel"] = *hardwareModel_;
  const Json connected = relayPeer_.request(connect);
  if (!connected.value("ready", false)) return false;
  if (!relayPeer_
           .request({{"op", "hello"},
                     {"endpoint", "desktop"},
                     {"to", host.id},
                     {"toEndpoint", "desktop"},
                     {"pairingToken", pairingToken},
                     {"wait", false}})
           .contains("ok")) {
    return false;
  }
  return relayPeer_
      .request({{"op", "accept"},
                {"endpoint", "desktop"},
                {"expectedKey", toJson(host.publicKey)},
                {"timeoutMs", 20000}})
      .value("ok", false);
}

bool ChatDevicePeer::connect(const RelayDevice& host) {
  hostID_ = host.id;
  hostKey_ = host.id;
  Json connect = {
      {"op", "connect"}, {"service", relay_.origin()}, {"endpoint", "chat"}, {"hostID", host.id}};
  if (hardwareModel_) connect["hardwareModel"] = *hardwareModel_;
  const Json connected = relayPeer_.request(connect);
  if (!connected.value("ready", false)) return false;
  if (!relayPeer_
           .request({{"op", "hello"},
                     {"endpoint", "chat"},
                     {"to", host.id},
                     {"toEndpoint", "desktop"},
                     {"wait", false}})
           .contains("ok")) {
    return false;
  }
  return relayPeer_
      .request({{"op", "accept"},
                {"endpoint", "chat"},
                {"expectedKey", toJson(host.publicKey)},
                {"timeoutMs", 20000}})
      .value("ok", false);
}

void ChatDevicePeer::disconnect() { relayPeer_.request({{"op", "close"}, {"endpoint", "chat"}}); }

bool ChatDevicePeer::openChannel(const std::function<bool(const Uuid&)>& hostReady) {
  dropChannel();
  channel_ = ChatPeerChannel::make(loop_, factory_, Uuid::random(), true, {});
  channel_->onSignal = [this](const ChatChannelSignal& s) {
    outgoingSignals_.push_back(dumpJson(s.toJson()));
  };
  channel_->onMessage = [this](Bytes m) { received(std::move(m)); };
  channel_->startOffer();
  const std::shared_ptr<ChatPeerChannel> current = channel_;
  return runUntil(
      [&] { return current->isOpen() && (!hostReady || hostReady(current->connectionID())); });
}

void ChatDevicePeer::dropChannel() {
  if (!channel_) return;
  channel_->onMessage = nullptr;
  channel_->close(false, std::nullopt);
  channel_.reset();
  outgoingSignals_.clear();
}

bool ChatDevicePeer::send(const ChatPacket& packet) {
  if (packet.kind == "text" && packet.room) {
    // The client shows its own line at once, as sending.
    CachedChatRoom& room =
        rooms_.try_emplace(*packet.room, CachedChatRoom{.id = *packet.room}).first->second;
    if (packet.project) room.project = packet.project;
    room.lines.push_back(ChatLine{.id = packet.request,
                                  .role = "user",
                                  .text = packet.text.value_or(""),
                                  .date = loop_.wallNow(),
                                  .delivery = ChatDeliveryState::sending});
    save(*packet.room);
  }
  return channel_ && channel_->send(bytesOf(dumpJson(packet.toJson())));
}

std::optional<ChatPacket> ChatDevicePeer::waitFor(
    const std::function<bool(const ChatPacket&)>& match, std::size_t from, Seconds limit) {
  std::optional<ChatPacket> found;
  runUntil(
      [&] {
        for (std::size_t i = from; i < packets_.size() && !found; ++i) {
          if (match(packets_[i])) found = packets_[i];
        }
        return found.has_value();
      },
      limit);
  return found;
}

std::optional<ChatPacket> ChatDevicePeer::waitForKind(std::string_view kind, std::size_t from,
                                                      Seconds limit) {
  return waitFor([kind](const ChatPacket& p) { return p.kind == kind; }, from, limit);
}

std::optional<ChatPacket> ChatDevicePeer::request(const ChatPacket& packet,
                                                  std::string_view replyKind, Seconds limit) {
  const std::size_t from = mark();
  if (!send(packet)) return std::nullopt;
  const Uuid id = packet.request;
  return waitFor([&](const ChatPacket& p) { return p.kind == replyKind && p.request == id; }, from,
                 limit);
}

bool ChatDevicePeer::runUntil(const std::function<bool()>& done, Seconds limit) {
  const MonotonicTime end =
      loop_.now() + std::chrono::duration_cast<MonotonicTime::duration>(limit);
  while (!done()) {
    if (loop_.now() > end) return false;
    if (channel_ && channel_->isOpen()) {
      // Signalling is over: the loop alone delivers what comes.
      loop_.runUntil(done, Seconds(0.05));
    } else {
      exchangeSignals();
      loop_.runUntil([] { return false; }, Seconds(0.01));
    }
  }
  return true;
}

void ChatDevicePeer::exchangeSignals() {
  std::vector<std::string> signals = std::move(outgoingSignals_);
  outgoingSignals_.clear();
  for (const std::string& text : signals) {
    relayPeer_.request({{"op", "seal"}, {"endpoint", "chat"}, {"text", text}});
  }
  const Json in = relayPeer_.request({{"op", "receive"}, {"endpoint", "chat"}, {"timeoutMs", 50}});
  if (in.contains("text") && channel_) {
    channel_->handleSignal(
        ChatChannelSignal::fromJson(parseJson(in.at("text").get<std::string>())));
  }
}

std::vector<ChatPacket> ChatDevicePeer::packetsOfKind(std::string_view kind,
                                                      std::size_t from) const {
  std::vector<ChatPacket> out;
  for (std::size_t i = from; i < packets_.size(); ++i) {
    if (packets_[i].kind == kind) out.push_back(packets_[i]);
  }
  return out;
}

void ChatDevicePeer::holdAcknowledgements(bool hold) { holdAcks_ = hold; }

void ChatDevicePeer::acknowledgeHeld() {
  std::vector<ChatPacket> held = std::move(heldAcks_);
  heldAcks_.clear();
  for (const ChatPacket& ack : held) {
    if (channel_) channel_->send(bytesOf(ChatPacket::compactLineAck(ack.request)));
  }
}

void ChatDevicePeer::acknowledge(const Uuid& request) {
  // As the client does: queued, and sent once the loop's pass has handled
  // what came in, one "lineAck" each in the order they came.
  outgoingAcks_.push_back(request);
  if (std::exchange(acksPosted_, true)) return;
  loop_.post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired()) return;
    acksPosted_ = false;
    const std::vector<Uuid> requests = std::exchange(outgoingAcks_, {});
    for (const Uuid& request : requests) {
      if (!channel_ || !channel_->send(bytesOf(ChatPacket::compactLineAck(request)))) return;
    }
  });
}

void ChatDevicePeer::received(Bytes message) {
  ChatPacket packet = ChatPacket::fromJson(
      parseJson(std::string_view(reinterpret_cast<const char*>(message.data()), message.size())));
  if (onPacket) onPacket(packet);
  if (keepRecords_) track(packet);
  if (isAcknowledged(packet.kind)) {
    if (holdAcks_) {
      heldAcks_.push_back(ChatPacket::lineAck(packet));
    } else {
      acknowledge(packet.request);
    }
  }
  if (keepRecords_) packets_.push_back(std::move(packet));
}

// What the client keeps of a packet in its rooms.
void ChatDevicePeer::track(const ChatPacket& packet) {
  if (packet.kind == "ack") {
    // The host took the message: its line is delivered.
    for (auto& [id, room] : rooms_) {
      const auto line = std::ranges::find(room.lines, packet.request, &ChatLine::id);
      if (line != room.lines.end() && line->delivery == ChatDeliveryState::sending) {
        line->delivery = ChatDeliveryState::delivered;
        save(id);
        return;
      }
    }
    return;
  }
  if (!packet.room) return;
  const Uuid& roomID = *packet.room;
  if (packet.kind == "opened" || packet.kind == "thread") {
    CachedChatRoom& room = rooms_.try_emplace(roomID, CachedChatRoom{.id = roomID}).first->second;
    if (packet.project) room.project = packet.project;
    if (packet.text) room.title = *packet.text;
    if (packet.thread) room.thread = packet.thread;
    save(roomID);
  } else if (packet.kind == "lines") {
    ChatRoomMerge::mergeLines(heldRoom(roomID, packet), packet, false, false);
    save(roomID);
  } else if (packet.kind == "traceUpdated" && packet.turnTrace) {
    CachedChatRoom& room = heldRoom(roomID, packet);
    ChatRoomMerge::takeProjectAndThread(room, packet);
    ChatRoomMerge::applyTraceUpdate(room, *packet.turnTrace, ChatRoomMerge::threadKey(room, packet),
                                    loop_.wallNow());
    save(roomID);
  } else if (packet.kind == "pong" && packet.remoteUpdatedAtMs) {
    if (const auto it = rooms_.find(roomID); it != rooms_.end()) {
      it->second.remoteUpdatedAtMs = packet.remoteUpdatedAtMs;
      save(roomID);
    }
  }
}

CachedChatRoom& ChatDevicePeer::heldRoom(const Uuid& roomID, const ChatPacket& packet) {
  const auto held = rooms_.find(roomID);
  if (held != rooms_.end()) return held->second;
  // The device knows no project names: a new room is titled as the client
  // titles one of an unknown project.
  return rooms_
      .emplace(roomID, ChatRoomMerge::newRoom(roomID, packet, ChatRooms::kDefaultProjectName,
                                              ChatRooms::kDistantPast))
      .first->second;
}

void ChatDevicePeer::save(const Uuid& roomID) {
  if (hostKey_.empty()) return;
  CachedChatRoom& room = rooms_.at(roomID);
  room.updatedAt = loop_.wallNow();
  const auto baseline = saved_.find(roomID);
  store_.saveRoom(room, hostKey_,
                  baseline == saved_.end() ? std::nullopt : std::optional(baseline->second), false);
  saved_[roomID] = room;
}

}  // namespace hx::test
