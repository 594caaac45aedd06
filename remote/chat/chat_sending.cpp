// Sending the composer's text: the user's line and the "text" packet, kept
// in the outbox until the computer answers it, and what the computer's "ack"
// and "rejected" do to the line. Files picked for a chat: this device's own
// copies of them in the current computer's attachments folder, recorded on
// the attachment line, and where a stored copy lives. The file transfer's
// signals pass through the chat channel as "fileSignal" packets the client
// does not read.

#include "remote/chat/chat_sending.h"

#include <algorithm>

#include "platform/runtime/log.h"
#include "platform/runtime/off_loop.h"

namespace hx {

namespace {

const Logger attachmentsLog("chat");

// Copies each file into the host's attachments; the names of those copied,
// in order. Runs off the loop.
std::vector<std::string> copyAttachments(const ChatHistoryStore& store,
                                         const std::vector<std::filesystem::path>& files,
                                         const std::string& hostID) {
  std::vector<std::string> names;
  for (const auto& file : files) {
    try {
      names.push_back(store.storeAttachment(file, hostID));
    } catch (const std::exception& e) {
      attachmentsLog.warning("attachment copy of " + file.string() + " not made: " + e.what());
    }
  }
  return names;
}

}  // namespace

ChatSending::ChatSending(EventLoop& loop, ChatRoomRegistry& rooms, Shown shown, Link link)
    : loop_(loop), rooms_(rooms), shown_(shown), link_(std::move(link)) {}

void ChatSending::store(const CachedChatRoom& room) {
  rooms_.mutate(room, false, false);
  if (link_.selected().room == room.id) link_.show(room);
}

// --- Texts and their delivery -------------------------------------------------------------

std::optional<CachedChatRoom> ChatSending::roomHoldingLine(const Uuid& lineID,
                                                           const std::vector<Uuid>& rooms) {
  for (const Uuid& id : rooms) {
    auto candidate = rooms_.room(id);
    if (candidate &&
        std::ranges::find(candidate->lines, lineID, &ChatLine::id) != candidate->lines.end()) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool ChatSending::sendText(const std::string& text, bool keepDraft) {
  const Chat chat = link_.selected();
  if (link_.opening() || !chat.room || !link_.ready()) return false;
  // The computer would drop it without a word, and the line would wait for
  // ever.
  if (text.empty() || text.size() > kMaxTextBytes) return false;
  if (outbox_.full()) {
    shown_.notice.set(kWaitingToSend);
    return false;
  }
  rooms_.flush();
  const bool local = link_.local();
  ChatLine line{.id = Uuid::random(), .role = "user", .text = text, .date = loop_.wallNow()};
  line.delivery = local ? ChatDeliveryState::delivered : ChatDeliveryState::sending;
  line.origin = MessageOrigin::client;
  link_.append(line, *chat.room);
  if (!keepDraft) link_.clearDraft();

  // The request id is the message's identity on the computer.
  ChatPacket packet{.kind = "text", .request = line.id};
  const Chat now = link_.selected();
  packet.room = chat.room;
  packet.project = now.project;
  packet.thread = now.thread;
  packet.text = text;
  if (!local) outbox_.add(packet);
  outbox_.rememberPosted(line.id, text);
  // One that does not go out waits in the outbox for the next open channel.
  link_.send(packet);
  return true;
}

void ChatSending::markLineDelivered(const Uuid& lineID, const std::optional<Uuid>& roomID) {
  std::vector<Uuid> order;
  if (roomID) {
    order.push_back(*roomID);
  } else {
    const std::optional<Uuid> selected = link_.selected().room;
    if (selected) order.push_back(*selected);
    for (const auto& entry : rooms_.heldRooms()) {
      if (entry.first != selected) order.push_back(entry.first);
    }
  }
  auto holder = roomHoldingLine(lineID, order);
  if (!holder) return;
  ChatLine& line = *std::ranges::find(holder->lines, lineID, &ChatLine::id);
  if (line.delivery == ChatDeliveryState::delivered) return;
  line.delivery = ChatDeliveryState::delivered;
  store(*holder);
}

void ChatSending::retractRejectedLine(const Uuid& lineID, const std::optional<Uuid>& roomID) {
  std::optional<std::string> posted = outbox_.takePosted(lineID);
  std::vector<Uuid> order;
  if (roomID) {
    order.push_back(*roomID);
  } else {
    for (const auto& entry : rooms_.heldRooms()) order.push_back(entry.first);
  }
  auto holder = roomHoldingLine(lineID, order);
  if (!holder) return;
  const ChatLine removed = *std::ranges::find(holder->lines, lineID, &ChatLine::id);
  std::erase_if(holder->lines, [&](const ChatLine& line) { return line.id == lineID; });
  if (!posted && removed.role == "user" && !removed.attachment && removed.delivery)
    posted = removed.text;
  // A draft typed since is never overwritten.
  if (posted && holder->draft.empty()) holder->draft = *posted;
  store(*holder);
  if (link_.selected().room == holder->id) shown_.draft.set(holder->draft);
}

// --- Lines of this device's own ---------------------------------------------------------------

std::optional<Uuid> ChatSending::appendSystemLine(const std::string& text,
                                                  const std::optional<Uuid>& roomID) {
  std::optional<Uuid> target = roomID ? roomID : link_.selected().room;
  if (!target) target = link_.newChat();
  if (!target) return std::nullopt;
  ChatLine line{.id = Uuid::random(), .role = "system", .text = text, .date = loop_.wallNow()};
  line.origin = MessageOrigin::localOnly;
  link_.append(line, *target);
  return target;
}

std::optional<Uuid> ChatSending::appendLocalUserLine(
    const Uuid& lineID, const std::string& text,
    const std::optional<ChatAttachmentMeta>& attachment, ChatDeliveryState delivery) {
  const auto target = link_.newChat();
  if (!target) return std::nullopt;
  ChatLine line{.id = lineID, .role = "user", .text = text, .date = loop_.wallNow()};
  line.delivery = delivery;
  line.attachment = attachment;
  line.origin = MessageOrigin::client;
  link_.append(line, *target);
  return target;
}

// --- Attachments and file signals ----------------------------------------------------------

bool ChatSending::lineMatchesAttachment(const ChatLine& line, const Uuid& attachment) {
  return line.attachment && (line.id == attachment || line.attachment->transferID == attachment);
}

std::optional<CachedChatRoom> ChatSending::roomInScope(const ChatWorkspaceScope& scope) {
  if (link_.hostID() != scope.host) return std::nullopt;
  auto held = rooms_.room(scope.room);
  if (!held || held->project != scope.project) return std::nullopt;
  return held;
}

Task<void> ChatSending::storeAttachmentCopies(std::vector<std::filesystem::path> files,
                                              Uuid attachment, ChatWorkspaceScope scope) {
  return recordAttachmentCopies(self_, std::move(files), attachment, std::move(scope));
}

Task<void> ChatSending::recordAttachmentCopies(std::weak_ptr<ChatSending*> weak,
                                               std::vector<std::filesystem::path> files,
                                               Uuid attachment, ChatWorkspaceScope scope) {
  std::optional<ChatHistoryStore> store;
  {
    const auto self = weak.lock();
    if (!self || !(*self)->roomInScope(scope)) co_return;
    store = (*self)->rooms_.store();
  }
  auto work = [store = *store, files = std::move(files), host = scope.host] {
    return copyAttachments(store, files, host);
  };
  const std::vector<std::string> names = co_await offLoop(std::move(work));

  // The computer may have changed meanwhile: its rooms never get the copies.
  const auto self = weak.lock();
  if (!self || names.empty()) co_return;
  ChatSending& sending = **self;
  auto held = sending.roomInScope(scope);
  if (!held) co_return;
  const auto line = std::ranges::find_if(
      held->lines, [&](const ChatLine& l) { return lineMatchesAttachment(l, attachment); });
  if (line == held->lines.end()) co_return;
  line->attachment->localFiles = names;
  sending.store(*held);
}

std::optional<std::filesystem::path> ChatSending::localAttachmentURL(
    const std::string& name) const {
  // The store refuses any name it could not have made.
  if (!rooms_.hostID() || !ChatHistoryStore::isValidAttachmentName(name)) return std::nullopt;
  return rooms_.store().attachmentPath(name, *rooms_.hostID());
}

bool ChatSending::sendFileSignal(const std::string& text) {
  if (!link_.ready()) return false;
  ChatPacket signal{.kind = "fileSignal"};
  signal.text = text;
  link_.send(signal);
  return true;
}

}  // namespace hx
