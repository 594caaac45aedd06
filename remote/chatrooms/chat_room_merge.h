#pragma once

// What the computer's turns do to a cached room, free of the client's state:
// finished lines ("lines" packets and history pages), streamed deltas, turn
// traces and the end of a turn. A line must never appear twice although the
// same line may come streamed, from this device's sender, live and again in
// a history page, so lines of a turn are recognised by id, by Codex item, by
// their slot in the turn and by this device's own posted text; lines made
// here from streamed data take the ids every device computes alike
// (`ChatLine::stableID`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_stream_delta.h"
#include "core/chat/chat_trace_step.h"
#include "core/chat/chat_turn_trace.h"
#include "core/codec/uuid.h"

namespace hx::ChatRoomMerge {

// How far apart this device's posted line and the computer's copy of it may
// be dated and still be one line.
inline constexpr Seconds kPostedEchoWindow{600};

// A room a packet names before anything holds it: titled from the packet's
// text, else `fallbackTitle` (the project's name), dated `updatedAt`.
CachedChatRoom newRoom(const Uuid& id, const ChatPacket& packet, const std::string& fallbackTitle,
                       WallTime updatedAt);

// The packet's project (even an empty one) and non-empty thread replace the
// room's.
void takeProjectAndThread(CachedChatRoom& room, const ChatPacket& packet);

// Merges the lines of a "lines" packet or history page into the room: the
// packet's project, thread and title, each turn's lines (bound to this
// device's posted user line, replacing transient lines, updating a line held
// already in place), the turnless lines once each, the timeline order, the
// page markers and the sync times. `older`: the page completes a request for
// older history, which never moves the newest markers. `initialSync`: an
// initial synchronisation runs, so even a repeated newest page moves the
// history cursor. The room's lines never take another device's local files.
void mergeLines(CachedChatRoom& room, const ChatPacket& packet, bool older, bool initialSync);

// The thread part of the stable ids of a room's streamed lines: the room's
// thread, else the packet's, else the room's id.
std::string threadKey(const CachedChatRoom& room, const ChatPacket& packet);

// When a delta's new lines are dated from: the turn's last line in the room,
// else the delta's start, else `now`.
WallTime turnLineAnchorDate(const CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                            WallTime now);

// A streamed piece of a turn: trace text goes to the segment's trace line,
// answer text to the item's assistant line (which then closes the traces
// before it); missing lines are made under their stable ids, dated just
// after the turn's anchor.
void applyStreamDelta(CachedChatRoom& room, const ChatStreamDeltaPayload& delta,
                      std::string_view threadKey, WallTime now);

// A segment's whole trace: replaces the segment's trace line (under its
// stable id) or adds one; a later segment closes the earlier ones. A trace
// without steps changes nothing.
void applyTraceUpdate(CachedChatRoom& room, ChatTurnTrace trace, std::string_view threadKey,
                      WallTime now);

// The end state a "turnStateChanged" text names, in any case: "failed" and
// "error" fail, "interrupted", "cancelled" and "canceled" interrupt, anything
// else completes.
ChatTraceStepStatus turnEndState(const std::optional<std::string>& text);
// What a notification says of a turn that ended so: "Turn failed", "Turn
// interrupted", "Reply ready".
std::string_view turnEndNotice(ChatTraceStepStatus state);

// The room's thread has no running turn any more: nothing streams, running
// traces end in `state` at `nowMs`, finished turns fold into one trace line.
// True when any line changed.
bool endTurns(CachedChatRoom& room, ChatTraceStepStatus state, std::int64_t nowMs);

}  // namespace hx::ChatRoomMerge
