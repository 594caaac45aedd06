#pragma once

// The computer's approvals waiting for the person: which chat each belongs
// to, and the answers sent back. An answer the channel refuses puts the
// approval back where it was, since Codex still waits for it.
//
// Owns no state of its own: the approvals and the toast are the client's
// published properties, handed in; the link gives the selected chat, a
// room's thread, and the connection. Lives on the client's loop.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/chat/chat_approval.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "remote/chat/published.h"

namespace hx {

class ChatApprovals {
 public:
  static constexpr const char* kMessageFailed = "Message failed.";

  struct Shown {
    Published<std::vector<ChatApproval>>& approvals;
    Published<std::optional<std::string>>& toast;
  };
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    // The selected chat's room and thread.
    std::function<std::optional<Uuid>()> room;
    std::function<std::optional<std::string>()> thread;
    // The Codex thread of a room.
    std::function<std::optional<std::string>(const Uuid&)> roomThread;
  };

  ChatApprovals(Shown shown, Link link);

  // The approvals of a room or of its thread; empty with neither.
  std::vector<ChatApproval> forRoom(const std::optional<Uuid>& roomID,
                                    std::optional<std::string> threadID) const;
  // Those of the selected chat, and those of every other chat.
  std::vector<ChatApproval> current() const;
  std::vector<ChatApproval> inOtherChats() const;
  bool has(const Uuid& roomID, const std::optional<std::string>& threadID) const;

  // Accepts ("accept") or declines (the first destructive option, else
  // "decline").
  void answer(const ChatApproval& approval, bool accept);
  // One answer; without `accepted` it is true for "accept" and
  // "acceptForSession", else whether answers are given. Nothing while not
  // ready or for an approval no longer waiting; an answer the channel
  // refuses leaves the approval in place with "Message failed.".
  void answer(const ChatApproval& approval, const std::optional<std::string>& decision,
              std::optional<bool> accepted,
              const std::optional<std::map<std::string, std::string>>& answers);

  // The computer asks (again, for the same id: the newer request replaces
  // the older, at the end) or no longer asks.
  void add(const ChatApproval& approval);
  void close(const Uuid& id);
  // Forgets the approvals of a thread deleted or archived, and of its rooms.
  void drop(const std::string& threadID, const std::vector<Uuid>& rooms);
  // Forgets the approvals of one room gone from this device.
  void dropRoom(const Uuid& room);
  // A new session: no approval of the old one stays.
  void reset();

 private:
  Shown shown_;
  Link link_;
};

}  // namespace hx
