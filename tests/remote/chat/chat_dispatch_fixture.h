#pragma once

// The chat client's packets handled on the manual loop against a real history
// store: the client counts as connected through a local sender that records
// what it sends, and the computer's packets are handed to handlePacket.

#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "tests/remote/chat/chat_rooms_fixture.h"

namespace hx::test {

class ChatDispatchTest : public ChatRoomsTest {
 protected:
  void goOnline() {
    client->localSend = [this](const ChatPacket& p) { sent.push_back(p); };
    client->ready.set(true);
  }

  static ChatPacket packet(std::string kind) { return ChatPacket{.kind = std::move(kind)}; }

  // A summary in the host index (not saved).
  CachedRoomSummary summarise(std::optional<std::string> project, std::optional<std::string> thread,
                              std::string title = "Summary") {
    CachedRoomSummary s{.id = Uuid::random(),
                        .project = std::move(project),
                        .title = std::move(title),
                        .thread = std::move(thread),
                        .updatedAt = WallTime::fromReferenceSeconds(100)};
    client->roomRegistry().index().rooms.push_back(s);
    return s;
  }
  // A room saved with a project and thread, optionally entered.
  CachedChatRoom savedRoom(std::optional<std::string> project, std::optional<std::string> thread,
                           std::vector<ChatLine> lines = {}, bool enter = false) {
    CachedChatRoom room = roomWith(std::move(lines));
    room.project = std::move(project);
    room.thread = std::move(thread);
    client->roomRegistry().mutate(room);
    if (enter) Access::enterRoom(*client, room);
    return room;
  }

  std::vector<std::string> sentKinds() const {
    std::vector<std::string> out;
    for (const auto& p : sent) out.push_back(p.kind);
    return out;
  }

  // The packet cut into `count` "workspacePart" fragments of one request.
  static std::vector<ChatPacket> fragments(const ChatPacket& inner, int count) {
    const std::string whole = encodeJson(inner);
    const Uuid request = Uuid::random();
    std::vector<ChatPacket> out;
    const std::size_t size = (whole.size() + static_cast<std::size_t>(count) - 1) / static_cast<std::size_t>(count);
    for (std::size_t offset = 0; offset < whole.size(); offset += size) {
      const std::string piece = whole.substr(offset, size);
      ChatPacket part{.kind = "workspacePart", .request = request};
      part.fragment = ChatPacketFragment{.offset = static_cast<std::int64_t>(offset),
                                         .total = static_cast<std::int64_t>(whole.size()),
                                         .bytes = Bytes(piece.begin(), piece.end())};
      out.push_back(part);
    }
    return out;
  }

  std::vector<ChatPacket> sent;
};

}  // namespace hx::test
