#include "host/chat/chat_lines_packet_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/chat/chat_packet.h"
#include "core/codec/json_codec.h"

namespace hx::chat {
namespace {

// The packet the direct writer stands for, encoded the generic way: both
// texts must be the same bytes (devices read either).
std::string genericText(const LinesPacketFields& f) {
  ChatPacket packet{.kind = "lines", .request = f.request};
  packet.room = f.room;
  packet.project = f.project;
  packet.text = f.text;
  packet.lines = std::vector<ChatLine>{f.line};
  packet.thread = f.thread;
  packet.turnID = f.turnID;
  return dumpJson(packet.toJson());
}

ChatLine lineSaying(std::string text) {
  return ChatLine{.id = Uuid::random(),
                  .role = "assistant",
                  .text = std::move(text),
                  .date = WallTime::fromReferenceSeconds(788918400.125),
                  .origin = MessageOrigin::host};
}

TEST(ChatLinesPacketText, WritesTheCodecsTextForEveryKindOfCharacter) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "The build passed; 3 tests were skipped."},
      {"empty", ""},
      {"escapes", "say \"hi\" \\ path/to\b\t\n\f\r end"},
      {"other controls and DEL", std::string("a\x01" "b\x1f" "c\x7f" "d") + std::string(1, '\0') + "e"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x99\x82 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80" "b"},
      {"cut sequence at the end", "done \xE6\x97"},
      {"cut sequence inside", "x\xF0\x9F y"},
      {"overlong", "\xC0\xAF and \xE0\x80\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80"},
  };
  const Uuid request = Uuid::random();
  const Uuid room = Uuid::random();
  const std::optional<std::string> project = "/home/ana/proj\xC3\xA9" "ct \"x\"";
  const std::optional<std::string> name = "Fix \\ the \n build";
  const std::optional<std::string> thread = "01a28428-df33-7120-a0a7-6be79f916c50";
  const std::optional<std::string> turn = "turn-7";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ChatLine line = lineSaying(c.text);
    const LinesPacketFields fields{request, room, project, name, line, thread, turn};
    EXPECT_EQ(linesPacketText(fields), genericText(fields));
    // The same rules for the room's name.
    const std::optional<std::string> odd = c.text;
    const LinesPacketFields named{request, room, project, odd, line, thread, turn};
    EXPECT_EQ(linesPacketText(named), genericText(named));
  }
}

TEST(ChatLinesPacketText, WritesEveryFieldOfTheLineAndLeavesOutWhatIsAbsent) {
  ChatLine full = lineSaying("All done.");
  full.role = "user";
  full.delivery = ChatDeliveryState::delivered;
  full.attachment = ChatAttachmentMeta{.kind = "photo",
                                       .names = {"a.png", "b \xC3\xA9.jpg"},
                                       .totalBytes = 5120,
                                       .transferID = Uuid::random()};
  full.origin = MessageOrigin::localOnly;
  full.codexTurnID = "turn-3";
  full.turnSequence = 12;
  full.isReplyPreview = false;
  full.changeRevision = -4;
  full.codexItemID = "msg_9";
  full.isStreaming = true;
  full.isCommentary = false;
  full.turnTrace = ChatTurnTrace{.turnID = "turn-3", .segmentIndex = 1, .turnSequence = 2,
                                 .startedAtMs = 1700000000000, .hasFinalAnswer = true,
                                 .revision = 5};
  const Uuid request = Uuid::random();
  const Uuid room = Uuid::random();
  const std::optional<std::string> none;
  const std::optional<std::string> project = "/home/ana/proj";
  const struct {
    const char* name;
    ChatLine line;
    const std::optional<std::string>& project;
    const std::optional<std::string>& thread;
  } cases[] = {
      {"every field", full, project, project},
      {"the fewest fields", lineSaying("hi"), none, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LinesPacketFields fields{request, room, c.project, c.project, c.line, c.thread, none};
    const std::string text = linesPacketText(fields);
    EXPECT_EQ(text, genericText(fields));
    // And a device reads back what the host meant.
    const ChatPacket read = ChatPacket::fromJson(parseJson(text));
    ASSERT_TRUE(read.lines && read.lines->size() == 1);
    EXPECT_EQ(read.lines->front(), c.line);
  }
}

}  // namespace
}  // namespace hx::chat
