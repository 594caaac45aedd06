#pragma once

// One of the client's parts on its own: a manual loop and the rooms' registry
// it reaches the rooms through, bound to one computer over a real history
// store in a temporary folder.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "remote/chatrooms/chat_room_registry.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

class ChatPartTest : public ::testing::Test {
 protected:
  static constexpr const char* kHost = "HOST-A";

  ChatPartTest() { registry.bind(kHost); }

  // Virtual time passes.
  void wait(Seconds delay) {
    loop.advance(delay);
    loop.runUntilIdle();
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::vector<ProjectSessionGroup> groups;
  // Told when a room's summary names a thread it did not name before.
  std::function<void(const std::string& thread)> threadNamed;
  ChatRoomRegistry registry{
      loop,
      ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments"),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> shown) { groups = shown; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return groups; },
       .threadNamed =
           [this](const std::string& thread) {
             if (threadNamed) threadNamed(thread);
           },
       .saveFailed = [] {},
       .acknowledge = [](const Uuid&) {}}};
};

}  // namespace hx::test
