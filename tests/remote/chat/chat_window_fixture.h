#pragma once

// A rooms' registry on a manual loop over a history store in a temporary
// folder, and the selected room's window over it with the properties it
// publishes; the selected room is `selected`, and what the window tells the
// client of a thread's requests is kept in `left` and `cleared`.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chat/chat_history_window.h"
#include "remote/chat/published.h"
#include "remote/chatrooms/chat_room_registry.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

class ChatWindowTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";

  ChatWindowTest() { registry.bind(kHost); }

  ChatHistoryStore store() const {
    return ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments");
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::function<void()> onChange;
  Published<std::vector<ChatLine>> lines{onChange, {}};
  Published<bool> hasOlderHistory{onChange, false};
  Published<std::string> draft{onChange, ""};
  Published<std::optional<std::string>> scrollID{onChange, std::nullopt};
  Published<std::uint64_t> roomEntryToken{onChange, 0};
  Published<std::optional<std::string>> toast{onChange, std::nullopt};
  Published<std::optional<Uuid>> selected{onChange, std::nullopt};
  std::vector<Uuid> left;
  std::vector<Uuid> cleared;
  std::vector<ProjectSessionGroup> groups;
  ChatRoomRegistry registry{
      loop,
      store(),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> shown) { groups = shown; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return groups; },
       .saveFailed = [] {},
       .acknowledge = [](const Uuid&) {}}};
  ChatHistoryWindow window{
      loop,
      registry,
      {.lines = lines,
       .hasOlderHistory = hasOlderHistory,
       .draft = draft,
       .scrollID = scrollID,
       .roomEntryToken = roomEntryToken,
       .toast = toast},
      {.ready = [] { return true; },
       .selected = [this] { return selected.get(); },
       .selectedRoom = [this]() -> CachedChatRoom& { return *registry.held(*selected.get()); },
       .refresh = [](const Uuid&) {},
       .requestOlder = [](const CachedChatRoom&) {},
       .leaving = [this](const CachedChatRoom& room) { left.push_back(room.id); },
       .cleared = [this](const CachedChatRoom& room) { cleared.push_back(room.id); }}};
};

}  // namespace hx::test
