#pragma once

// The JSON text of the "lines" packet the host sends for each new line of a
// room, written straight from its fields: the same text, byte for byte, as
// dumpJson(packet.toJson()) writes for a packet with only those fields, but
// without building the JSON tree first (the host writes one for every line a
// Codex answer streams to every member).
//
// The keys follow ChatPacket::toJson and ChatLine::toJson: a field added
// there must be added here too (the test compares both on a line with every
// field set).

#include <optional>
#include <string>
#include <string_view>

#include "core/chat/chat_line.h"
#include "core/codec/uuid.h"

namespace hx::chat {

struct LinesPacketFields {
  const Uuid& request;
  const Uuid& room;
  const std::optional<std::string>& project;
  // The room's name.
  const std::optional<std::string>& text;
  const ChatLine& line;
  const std::optional<std::string>& thread;
  const std::optional<std::string>& turnID;
};

// Throws EncodeError as dumpJson() does (it never does for the fields above).
std::string linesPacketText(const LinesPacketFields& packet);

// Appends `text` as a JSON string the way dumpJson() writes it: quoted,
// escaped, and ill-formed UTF-8 replaced by U+FFFD.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace hx::chat
