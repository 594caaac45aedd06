#pragma once

// What the person sends into a chat: the composer's text as the user's line
// with its "text" packet, kept in the outbox (ChatOutbox) until the computer
// answers it; what the computer's "ack" and "rejected" do to the line; the
// lines only this device shows; the copies of the files picked for a chat in
// the computer's attachments folder; and the file transfer's signals.
//
// Owns the outbox; the rooms are the registry's, handed in, and the notice
// and the draft are the client's published properties. The link gives the
// selected chat, the connection, and the client's own way of adding a line
// to a room and of showing the selected one. Lives on the client's loop.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_workspace_scope.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"
#include "remote/chat/chat_outbox.h"
#include "remote/chat/published.h"
#include "remote/chat/selected_chat.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatSending {
 public:
  // The computer drops a message or steer text over this many UTF-8 bytes
  // without an answer.
  static constexpr std::size_t kMaxTextBytes = 16000;
  static constexpr const char* kWaitingToSend = "Waiting to send.";

  struct Shown {
    Published<std::optional<std::string>>& notice;
    Published<std::string>& draft;
  };
  // The selected chat.
  using Chat = SelectedChat;
  struct Link {
    std::function<bool()> ready;
    // Whether an in-process sender takes the packets: its texts are
    // delivered as they go.
    std::function<bool()> local;
    // While a room opens nothing is sent.
    std::function<bool()> opening;
    std::function<Chat()> selected;
    std::function<bool(const ChatPacket&)> send;
    // The room to act on: the selected one, else one opened or made for it.
    std::function<std::optional<Uuid>()> newChat;
    // Adds a line to a room with the selected chat's project and thread,
    // saved at once and shown when the room is selected.
    std::function<void(const ChatLine&, const Uuid& room)> append;
    // Empties the composer, saved at once.
    std::function<void()> clearDraft;
    // Shows the selected room anew after its lines changed.
    std::function<void(const CachedChatRoom&)> show;
    // The computer's identifier in scopes.
    std::function<std::optional<std::string>()> hostID;
  };

  ChatSending(EventLoop& loop, ChatRoomRegistry& rooms, Shown shown, Link link);

  // The texts waiting for the computer's answer, sent again on every new
  // channel.
  ChatOutbox& outbox() { return outbox_; }
  const ChatOutbox& outbox() const { return outbox_; }

  // Sends the text into the selected room as the user's line, which stays
  // "sending" until the computer acknowledges it, and empties the composer
  // unless `keepDraft` (a text sent from elsewhere than the composer). Gives
  // whether the text was taken: nothing changes while not ready, without a
  // room or while a room opens, nor for an empty text or one the computer
  // would drop for its size; a full outbox only sets the notice.
  bool sendText(const std::string& text, bool keepDraft = false);
  // The computer took the line: the given room's, else the selected room's
  // before any other held room's.
  void markLineDelivered(const Uuid& lineID, const std::optional<Uuid>& roomID);
  // The computer refused the line: it goes, and its text back into the
  // room's draft when that is empty.
  void retractRejectedLine(const Uuid& lineID, const std::optional<Uuid>& roomID);

  // A line only this device shows; the room it went to.
  std::optional<Uuid> appendSystemLine(const std::string& text,
                                       const std::optional<Uuid>& roomID = std::nullopt);
  // The user's own line, in the room newChat() gives.
  std::optional<Uuid> appendLocalUserLine(const Uuid& lineID, const std::string& text,
                                          const std::optional<ChatAttachmentMeta>& attachment,
                                          ChatDeliveryState delivery);

  // Copies the files picked for a chat into this computer's attachments
  // folder, off the loop, and records the copies' names on the attachment
  // line `attachment` names (its id or its transfer's). Nothing is recorded
  // when the computer changed, the room or its project no longer fit, or no
  // copy was made.
  Task<void> storeAttachmentCopies(std::vector<std::filesystem::path> files, Uuid attachment,
                                   ChatWorkspaceScope scope);
  static bool lineMatchesAttachment(const ChatLine& line, const Uuid& attachment);
  // Where a stored attachment of the current computer lives; none for a
  // name the store could not have made, or before any computer.
  std::optional<std::filesystem::path> localAttachmentURL(const std::string& name) const;
  // Passes the file transfer's signal text to the computer; false only
  // while not ready.
  bool sendFileSignal(const std::string& text);

 private:
  static Task<void> recordAttachmentCopies(std::weak_ptr<ChatSending*> sending,
                                           std::vector<std::filesystem::path> files,
                                           Uuid attachment, ChatWorkspaceScope scope);
  // The first of the rooms, in order, that holds the line.
  std::optional<CachedChatRoom> roomHoldingLine(const Uuid& lineID, const std::vector<Uuid>& rooms);
  // The scope's room when it is still this computer's and in its project.
  std::optional<CachedChatRoom> roomInScope(const ChatWorkspaceScope& scope);
  // Keeps a changed room and shows it when it is the selected one.
  void store(const CachedChatRoom& room);

  EventLoop& loop_;
  ChatRoomRegistry& rooms_;
  Shown shown_;
  Link link_;
  ChatOutbox outbox_;
  // Held weakly by the attachments' copying: it acts only while this lives.
  std::shared_ptr<ChatSending*> self_ = std::make_shared<ChatSending*>(this);
};

}  // namespace hx
