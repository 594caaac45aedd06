#pragma once

// How the chat client folds what the host sends into a cached room, for the
// test device: the host may send the same line more than once under
// different ids (live, then again in a replayed history), and the client
// keeps one copy by recognising the line by its Codex item, or by its place
// in its turn, and by the device's own posted user line.

#include <span>

#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/chat/chat_turn_trace.h"

namespace hx::test {

// The lines of one "lines" packet (live or history, never an older page)
// merged into the room: a line the room holds already, found by its id, its
// Codex item or its slot in the turn, is updated where it stands and keeps
// its id; any other is appended. The turn of the device's own posted user
// line is bound to it and marked as started here. Also takes the packet's
// project, thread and title, and moves the room's sync markers on.
void mergeIncomingLines(CachedChatRoom& room, const ChatPacket& packet);
void mergeIncomingLines(CachedChatRoom& room, std::span<const ChatLine> lines);

// A "traceUpdated" packet's trace in the room: one trace line per segment of
// a turn, under the id every device computes alike for it. `now` dates a
// line when the turn gives no date.
void applyTraceUpdate(CachedChatRoom& room, const ChatPacket& packet, WallTime now);

}  // namespace hx::test
