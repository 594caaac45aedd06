#include "host/chat/chat_lines_packet_text.h"

#include <array>
#include <cstdint>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx::chat {

namespace {

// `,"key":` (the first field without the comma).
void appendKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void appendString(std::string& out, std::string_view key, const std::string& value) {
  appendKey(out, key);
  appendJsonString(out, value);
}

void appendString(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) appendString(out, key, *value);
}

void appendUuid(std::string& out, std::string_view key, const Uuid& value) {
  appendKey(out, key);
  out += '"';
  out += value.toString();
  out += '"';
}

// Any other value, as its codec writes it.
template <class T>
void appendValue(std::string& out, std::string_view key, const T& value) {
  appendKey(out, key);
  out += dumpJson(toJson(value));
}

template <class T>
void appendValue(std::string& out, std::string_view key, const std::optional<T>& value) {
  if (value) appendValue(out, key, *value);
}

void appendLine(std::string& out, const ChatLine& line) {
  out += '{';
  appendUuid(out, "id", line.id);
  appendString(out, "role", line.role);
  appendString(out, "text", line.text);
  appendValue(out, "date", line.date);
  appendValue(out, "delivery", line.delivery);
  appendValue(out, "attachment", line.attachment);
  appendValue(out, "origin", line.origin);
  appendString(out, "codexTurnID", line.codexTurnID);
  appendValue(out, "turnSequence", line.turnSequence);
  appendValue(out, "isReplyPreview", line.isReplyPreview);
  appendValue(out, "changeRevision", line.changeRevision);
  appendString(out, "codexItemID", line.codexItemID);
  appendValue(out, "isStreaming", line.isStreaming);
  appendValue(out, "isCommentary", line.isCommentary);
  appendValue(out, "turnTrace", line.turnTrace);
  out += '}';
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr std::array<char, 16> hex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  const std::size_t start = out.size();
  out += '"';
  std::size_t plainFrom = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c >= 0x80) {
      const std::ptrdiff_t length = Unicode::utf8Sequence(text.substr(i));
      if (length <= 0) {
        // Ill-formed text is rare: the codec's own replacement writes it.
        out.resize(start);
        out += dumpJson(Json(std::string(text)));
        return;
      }
      i += static_cast<std::size_t>(length);
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(text.substr(plainFrom, i - plainFrom));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    plainFrom = ++i;
  }
  out.append(text.substr(plainFrom));
  out += '"';
}

std::string linesPacketText(const LinesPacketFields& packet) {
  std::string out;
  out.reserve(256 + packet.line.text.size() + (packet.text ? packet.text->size() : 0));
  out += "{\"kind\":\"lines\"";
  appendUuid(out, "request", packet.request);
  appendUuid(out, "room", packet.room);
  appendString(out, "project", packet.project);
  appendString(out, "text", packet.text);
  appendKey(out, "lines");
  out += '[';
  appendLine(out, packet.line);
  out += ']';
  appendString(out, "thread", packet.thread);
  appendString(out, "turnID", packet.turnID);
  out += '}';
  return out;
}

}  // namespace hx::chat
