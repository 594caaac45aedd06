// Sending the composer's text: the user's line and the "text" packet, kept
// in the outbox (ChatOutbox) until the computer answers it, and what the
// computer's "ack" and "rejected" do to the line.

#include <algorithm>

#include "remote/chat/project_chat_client.h"

namespace hx {

std::optional<CachedChatRoom> ProjectChatClient::roomHoldingLine(const Uuid& lineID,
                                                                 const std::vector<Uuid>& rooms) {
  for (const Uuid& id : rooms) {
    auto candidate = registry_.room(id);
    if (candidate &&
        std::ranges::find(candidate->lines, lineID, &ChatLine::id) != candidate->lines.end()) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool ProjectChatClient::sendText(const std::string& text, bool keepDraft) {
  if (switching_ || !room.get() || !ready.get()) return false;
  // The computer would drop it without a word, and the line would wait for
  // ever.
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  if (outbox_.full()) {
    notice.set(kWaitingToSend);
    return false;
  }
  registry_.flush();
  const Uuid roomID = *room.get();
  ChatLine line{.id = Uuid::random(), .role = "user", .text = text, .date = loop_.wallNow()};
  line.delivery = localSend ? ChatDeliveryState::delivered : ChatDeliveryState::sending;
  line.origin = MessageOrigin::client;
  appendLine({line}, roomID, project.get(), thread.get(), std::nullopt, std::nullopt);
  if (!keepDraft) saveDraft("", true);

  // The request id is the message's identity on the computer.
  ChatPacket packet{.kind = "text", .request = line.id};
  packet.room = roomID;
  packet.project = project.get();
  packet.thread = thread.get();
  packet.text = text;
  if (!localSend) outbox_.add(packet);
  outbox_.rememberPosted(line.id, text);
  // One that does not go out waits in the outbox for the next open channel.
  sendPacket(packet);
  return true;
}

void ProjectChatClient::markLineDelivered(const Uuid& lineID, const std::optional<Uuid>& roomID) {
  std::vector<Uuid> order;
  if (roomID) {
    order.push_back(*roomID);
  } else {
    if (room.get()) order.push_back(*room.get());
    for (const auto& entry : registry_.heldRooms()) {
      if (entry.first != room.get()) order.push_back(entry.first);
    }
  }
  auto holder = roomHoldingLine(lineID, order);
  if (!holder) return;
  ChatLine& line = *std::ranges::find(holder->lines, lineID, &ChatLine::id);
  if (line.delivery == ChatDeliveryState::delivered) return;
  line.delivery = ChatDeliveryState::delivered;
  registry_.mutate(*holder, false, false);
  if (room.get() == holder->id) publishLines(*holder);
}

void ProjectChatClient::retractRejectedLine(const Uuid& lineID, const std::optional<Uuid>& roomID) {
  std::optional<std::string> posted = outbox_.takePosted(lineID);
  std::vector<Uuid> order;
  if (roomID) {
    order.push_back(*roomID);
  } else {
    for (const auto& entry : registry_.heldRooms()) order.push_back(entry.first);
  }
  auto holder = roomHoldingLine(lineID, order);
  if (!holder) return;
  const ChatLine removed = *std::ranges::find(holder->lines, lineID, &ChatLine::id);
  std::erase_if(holder->lines, [&](const ChatLine& line) { return line.id == lineID; });
  if (!posted && removed.role == "user" && !removed.attachment && removed.delivery)
    posted = removed.text;
  // A draft typed since is never overwritten.
  if (posted && holder->draft.empty()) holder->draft = *posted;
  registry_.mutate(*holder, false, false);
  if (room.get() != holder->id) return;
  publishLines(*holder);
  draft.set(holder->draft);
}

}  // namespace hx
