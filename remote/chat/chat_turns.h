#pragma once

// The computer's turns as the device follows and steers them: whether a
// chat's thread runs and what its turn is doing, a trace's expansion, and
// the controls of the selected chat's turn (steering, interrupting, the
// queue and slash actions), with the host's queue and side-chat packets.
//
// Owns no state of its own: the queues, the traces' expansion, the side chat
// and the notice are the client's published properties it changes, and the
// rooms' live settings, the running threads and the shown lines those it
// reads, all handed in. It reads the rooms memory holds from the registry
// and the approvals a turn waits on from ChatApprovals; the selected chat,
// the connection and the client's line edits come through `Link`. Lives on
// the client's loop.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_queue.h"
#include "core/chat/chat_side_chat_reply.h"
#include "core/chat/chat_slash_action.h"
#include "core/chat/chat_thread_live_settings.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/chat/chat_approvals.h"
#include "remote/chat/published.h"
#include "remote/chat/selected_chat.h"
#include "remote/chatrooms/chat_room_registry.h"

namespace hx {

class ChatTurns {
 public:
  static constexpr const char* kWaitingForApproval = "Waiting for approval…";
  static constexpr const char* kReplying = "Replying…";
  static constexpr const char* kWorking = "Working…";
  static constexpr const char* kConnectAndChooseAProject = "Connect and choose a project.";
  // The computer drops a steer text over this many UTF-8 bytes unanswered.
  static constexpr std::size_t kMaxTextBytes = 16000;

  struct Shown {
    Published<std::map<Uuid, std::vector<ChatQueuedSubmissionItem>>>& queuedItems;
    Published<std::map<std::string, bool>>& traceManualExpansion;
    Published<std::optional<ChatSideChatReply>>& activeSideChat;
    Published<std::optional<std::string>>& notice;
    // Read only.
    const Published<std::map<Uuid, ChatThreadLiveSettings>>& roomSettings;
    const Published<std::set<std::string>>& runningThreadIDs;
    const Published<std::vector<ChatLine>>& lines;
  };
  // The selected chat.
  using Chat = SelectedChat;
  struct Link {
    std::function<bool()> ready;
    std::function<bool(const ChatPacket&)> send;
    std::function<Chat()> selected;
    // The Codex thread of a room, from memory or the host index.
    std::function<std::optional<std::string>(const Uuid& room)> roomThread;
    // The room to act on: the selected one, else one opened or made for it.
    std::function<std::optional<Uuid>()> newChat;
    // A steer's line into the selected chat, shown as the user's, and the
    // composer emptied.
    std::function<void(const ChatLine& line)> showSteer;
    // Takes a refused line away and puts its text back into an empty draft.
    std::function<void(const Uuid& line, const Uuid& room)> retract;
    // The room a packet about a thread belongs to.
    std::function<std::optional<Uuid>(const ChatPacket&)> resolveRoom;
    // Whether packets go to an in-process sender, which takes them at once.
    std::function<bool()> local;
  };

  ChatTurns(EventLoop& loop, Shown shown, ChatRoomRegistry& rooms, const ChatApprovals& approvals,
            Link link);

  // A thread runs while its settings name a turn.
  static bool hasActiveTurn(const ChatThreadLiveSettings& settings);

  // --- The turn's state ---

  bool isThreadRunning(const std::optional<Uuid>& roomID,
                       const std::optional<std::string>& threadID) const;
  // Whether the selected chat's turn runs or any of its lines still streams.
  bool isCurrentTurnActive() const;
  // Flips a trace's expansion; unset, a trace is expanded while it runs.
  void toggleTraceExpansion(const std::string& key, const ChatTurnTrace& trace);
  // What a chat's running turn is doing, "Waiting for approval…" while an
  // approval waits; none when no turn runs.
  std::optional<std::string> turnStatusText(const Uuid& roomID,
                                            const std::optional<std::string>& threadID) const;
  // The selected chat's queue.
  std::vector<ChatQueuedSubmissionItem> currentQueuedItems() const;

  // --- Controls of the selected chat's turn ---

  // Adds the trimmed text to the running turn of the selected chat, shown
  // as the user's line; a send the channel refuses takes the line away and
  // puts the text back into an empty draft.
  void steerTurn(const std::string& text);
  void interruptTurn();
  void sendQueueAction(const ChatQueueActionRequest& action);
  // A slash action for the given room, else the selected one, else a new
  // chat; "Connect and choose a project." when it cannot be sent.
  void startSideChat(const ChatSlashActionRequest& action, const std::optional<Uuid>& roomID,
                     const std::optional<std::string>& projectID);

  // --- The host's packets: "queueUpdated", "sideChatReply" ---

  void onQueueUpdated(const ChatPacket& packet);
  void onSideChatReply(const ChatPacket& packet);

  // A new session: no queue or side chat of the old one stays.
  void reset();

 private:
  // The live settings of a room, when the computer sent any.
  const ChatThreadLiveSettings* settingsOf(const Uuid& room) const;

  EventLoop& loop_;
  Shown shown_;
  ChatRoomRegistry& rooms_;
  const ChatApprovals& approvals_;
  Link link_;
};

}  // namespace hx
