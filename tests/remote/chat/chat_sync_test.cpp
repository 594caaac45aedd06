// The catalog requests and the first synchronisation on their own: the
// watchdog and the full catalog request's expiry act while the part lives
// and do nothing once it is gone, against the rooms' registry on a real
// history store in a temporary folder.

#include "remote/chat/chat_sync.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

class ChatSyncTest : public ::testing::Test {
 protected:
  ChatSyncTest() { registry.bind("HOST-A"); }

  std::unique_ptr<ChatSync> makeSync() {
    return std::make_unique<ChatSync>(
        loop, registry,
        ChatSync::Shown{.ready = ready,
                        .supportsLiveStream = liveStream,
                        .syncCandidateNodes = candidates,
                        .showSyncSelectionSheet = sheet,
                        .isInitialSyncSelection = initialSelection,
                        .initialSyncProgress = progress,
                        .initialSyncCompletedCount = completed,
                        .initialSyncTotalCount = total,
                        .initialSyncError = error,
                        .receivedFullCatalog = fullCatalog,
                        .room = room},
        ChatSync::Link{.send =
                           [this](const ChatPacket& packet) {
                             sent.push_back(packet);
                             return true;
                           },
                       .receive = [this](const ChatPacket& packet) { received.push_back(packet); },
                       .applyCatalog = [](const auto&, bool, bool) {},
                       .roomLeft = [](const CachedRoomSummary&) {},
                       .roomRequested = [](const CachedRoomSummary&, const Uuid&) {},
                       .endRoomRequest = [](const std::string&, const Uuid&) {},
                       .requestRoomHistory = [](const CachedChatRoom&) {},
                       .applyModelConfig = [](const ChatPacket&) {}});
  }

  ManualEventLoop loop;
  TempFolder temp;
  std::vector<ProjectSessionGroup> shown;
  ChatRoomRegistry registry{
      loop,
      ChatHistoryStore(temp.path() / "Chats", temp.path() / "Attachments"),
      {.publishRooms = [](std::vector<ChatChoice>) {},
       .publishGroups = [this](std::vector<ProjectSessionGroup> groups) { shown = groups; },
       .shownGroups = [this]() -> const std::vector<ProjectSessionGroup>& { return shown; },
       .saveFailed = [] {},
       .acknowledge = [](const Uuid&) {}}};
  std::function<void()> changed;
  Published<bool> ready{changed, true};
  Published<bool> liveStream{changed, false};
  Published<std::vector<CatalogProjectNode>> candidates{changed, {}};
  Published<bool> sheet{changed, false};
  Published<bool> initialSelection{changed, false};
  Published<std::optional<std::string>> progress{changed, std::nullopt};
  Published<int> completed{changed, 0};
  Published<int> total{changed, 0};
  Published<std::optional<std::string>> error{changed, std::nullopt};
  Published<bool> fullCatalog{changed, true};
  Published<std::optional<Uuid>> room{changed, std::nullopt};
  std::vector<ChatPacket> sent;
  std::vector<ChatPacket> received;
};

TEST_F(ChatSyncTest, ItsTimersActWhileItLivesAndNotOnceItIsGone) {
  for (const bool gone : {false, true}) {
    SCOPED_TRACE(gone ? "gone" : "alive");
    sent.clear();
    received.clear();
    error.set(std::nullopt);
    auto sync = makeSync();
    sync->syncCatalog(true);
    // Nothing chosen: only the model settings are waited for.
    sync->startInitialSync({}, {});
    ASSERT_EQ(sent.size(), 2U);
    ASSERT_EQ(progress.get(), std::optional<std::string>(ChatSync::kSyncingSettings));
    if (gone) sync.reset();

    loop.advance(ChatSync::kCatalogRequestTimeout + Seconds{1});

    if (gone) {
      EXPECT_TRUE(received.empty());
      EXPECT_FALSE(error->has_value());
      progress.set(std::nullopt);
      continue;
    }
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].kind, "error");
    EXPECT_EQ(received[0].request, sent[0].request);
    EXPECT_EQ(error.get(), std::optional<std::string>(ChatSync::kTimedOut));
    EXPECT_FALSE(progress->has_value());
  }
}

}  // namespace
}  // namespace hx::test
