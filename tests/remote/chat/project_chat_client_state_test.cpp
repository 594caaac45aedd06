// The chat client's state: what a fresh client shows, where its voice mode is
// kept, and the clean-up that every loss of the channel runs.

#include <gmock/gmock.h>

#include <fstream>

#include "core/base/posix_file.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "tests/remote/chat/chat_client_fixture.h"

namespace hx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// How a waiting model or git caller ended, and how often it was resumed.
struct Waiter {
  int resumed = 0;
  std::string outcome;
};

template <class T>
TaskHandle await(EventLoop& loop, Completion<T> reply, Waiter& waiter) {
  return spawn(loop, "waiting caller", [reply, &waiter]() -> Task<void> {
    try {
      co_await reply;
      waiter.outcome = "answered";
    } catch (const ProjectChatClient::ModelRequestError& e) {
      waiter.outcome = e.what();
    }
    ++waiter.resumed;
  });
}

CachedRoomSummary summary(const std::string& title, std::optional<std::string> thread,
                          double updatedAt) {
  return {.id = Uuid::random(),
          .title = title,
          .thread = std::move(thread),
          .updatedAt = WallTime::fromReferenceSeconds(updatedAt)};
}

class ChatClientStateTest : public ChatClientTest {
 protected:
  // A session with everything the host announces and every kind of request
  // waiting, and an initial sync with two rooms in flight: one whose thread's
  // request is still its own, one whose thread has a newer request.
  void seedSession() {
    model = client->models().awaitAnswer(Uuid::random(), std::nullopt);
    git.push_back(client->git().awaitAnswer(
        Uuid::random(), {.host = mac.id(), .project = "p", .room = Uuid::random()}));
    git.push_back(client->git().awaitAnswer(
        Uuid::random(), {.host = mac.id(), .project = "p", .room = Uuid::random()}));
    await(loop, model, modelWaiter);
    for (std::size_t i = 0; i < git.size(); ++i) await(loop, git[i], gitWaiters[i]);
    loop.runUntilIdle();

    const Uuid room = Uuid::random();
    client->roomSettings.set(
        {{room, ChatThreadLiveSettings{.threadID = "t1", .activeTurnID = "turn"}}});
    client->runningThreadIDs.set({"t1"});
    client->supportsWorkspaceTools.set(true);
    client->supportsLiveStream.set(true);
    client->approvals.set({ChatApproval{}});
    client->gitUpdates.set({{"p", 2}});
    client->queuedItems.set({{room, {ChatQueuedSubmissionItem{}}}});
    client->archivedThreads.set({ArchivedThreadSummary{}});
    client->isLoadingArchivedThreads.set(true);
    client->receivedFullCatalog.set(true);
    Access::catalogRequest(*client) = Uuid::random();
    client->models().setSupportsModelConfig(true);
    client->models().apply(client->modelConfig.get(), 7);

    client->initialSyncProgress.set("Syncing 1/3…");
    client->initialSyncCompletedCount.set(1);
    client->initialSyncTotalCount.set(3);
    Access::initialRooms(*client) = {summary("a", "t1", 1), summary("b", "t2", 2),
                                     summary("c", "t3", 3)};
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    Access::initialInFlightRooms(*client) = {{first, summary("a", "t1", 1)},
                                             {second, summary("b", "t2", 2)}};
    Access::threadSyncRequests(*client) = {{"t1", {.id = first}}, {"t2", {.id = Uuid::random()}}};
    Access::partialSyncText(*client) = {{"t1", {}}, {"t2", {}}};
    client->roomRegistry().index().rooms = {summary("old", std::nullopt, 10),
                                        summary("new", std::nullopt, 20)};
  }

  Completion<CodexModelConfigSummary> model;
  std::vector<Completion<GitOperationResult>> git;
  Waiter modelWaiter;
  Waiter gitWaiters[2];
};

TEST_F(ChatClientStateTest, AFreshClientChoosesNoMacAndLoadsItsVoiceModeOnce) {
  EXPECT_EQ(client->status.get(), "Choose a computer");
  EXPECT_FALSE(client->ready.get());
  EXPECT_EQ(Access::visibleLimit(*client), 20);
  EXPECT_EQ(client->models().revision(), -1);
  EXPECT_EQ(client->models().supportsModelConfig(), std::nullopt);
  EXPECT_EQ(Access::nextCatalogRefresh(*client), loop.now() + std::chrono::seconds(60));
  EXPECT_EQ(client->voiceConfig.get(),
            (VoiceConfigSummary{.mode = VoiceProviderMode::codexSubscription,
                                .configured = true,
                                .providerName = "Your voice"}));
  EXPECT_EQ(modeLoads, 1);
  EXPECT_EQ(modeSaves, 0);
  // Construction opens nothing.
  loop.advance(Seconds(60));
  EXPECT_TRUE(sockets->connections().empty());
  EXPECT_TRUE(factory->connections.empty());
}

TEST_F(ChatClientStateTest, TheVoiceModeIsKeptInTheUserDefaultsAsItsRawValue) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    VoiceProviderMode loaded;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, VoiceProviderMode::codexSubscription},
      {"the mode's raw value", Json("codexSubscription"), VoiceProviderMode::codexSubscription},
      {"a text naming no mode", Json("walkieTalkie"), VoiceProviderMode::codexSubscription},
      {"not a text", Json(3), VoiceProviderMode::codexSubscription},
  };
  for (const auto& c : cases) {
    const auto file = temp.path() / (std::string(c.name) + ".json");
    Json content = Json::object();
    if (c.stored) content[std::string(VoiceSettingsPersistence::kModeKey)] = *c.stored;
    std::ofstream(file) << content.dump();
    JsonFileUserDefaults defaults(file);
    const VoiceSettingsPersistence persistence = VoiceSettingsPersistence::userDefaults(defaults);
    EXPECT_EQ(persistence.loadMode(), c.loaded) << c.name;
    persistence.saveMode(VoiceProviderMode::codexSubscription);
    EXPECT_EQ(parseJson(*readWholeFile(file))[std::string(VoiceSettingsPersistence::kModeKey)],
              "codexSubscription")
        << c.name;
  }
  const VoiceSettingsPersistence memory = VoiceSettingsPersistence::inMemory();
  const VoiceSettingsPersistence copy = memory;
  copy.saveMode(VoiceProviderMode::codexSubscription);
  EXPECT_EQ(memory.loadMode(), VoiceProviderMode::codexSubscription);
}

TEST_F(ChatClientStateTest, LosingTheChannelFailsEveryWaitingCallerOnceAndEndsTheInitialSync) {
  seedSession();
  client->ready.set(false);
  loop.runUntilIdle();

  EXPECT_EQ(modelWaiter.outcome, "Reconnect and try again.");
  EXPECT_EQ(gitWaiters[0].outcome, "Reconnect to refresh Git.");
  EXPECT_EQ(gitWaiters[1].outcome, "Reconnect to refresh Git.");
  EXPECT_FALSE(client->models().waitingRequest().has_value());
  EXPECT_EQ(client->git().waiting(), 0u);

  EXPECT_EQ(client->initialSyncProgress.get(), std::nullopt);
  EXPECT_EQ(client->initialSyncError.get(), "Connection lost. Reconnect and sync again.");
  EXPECT_EQ(client->initialSyncCompletedCount.get(), 0);
  EXPECT_EQ(client->initialSyncTotalCount.get(), 0);
  EXPECT_THAT(Access::initialRooms(*client), IsEmpty());
  EXPECT_THAT(Access::initialInFlightRooms(*client), IsEmpty());
  // Only the request the sync itself made for its thread is forgotten.
  EXPECT_EQ(Access::threadSyncRequests(*client).size(), 1u);
  EXPECT_TRUE(Access::threadSyncRequests(*client).contains("t2"));
  EXPECT_EQ(Access::partialSyncText(*client).size(), 1u);
  EXPECT_TRUE(Access::partialSyncText(*client).contains("t2"));
  std::vector<std::string> order;
  for (const auto& room : client->roomRegistry().index().rooms) order.push_back(room.title);
  EXPECT_THAT(order, ElementsAre("new", "old"));

  EXPECT_FALSE(client->receivedFullCatalog.get());
  EXPECT_EQ(Access::catalogRequest(*client), std::nullopt);
  EXPECT_EQ(client->models().supportsModelConfig(), std::nullopt);
  EXPECT_EQ(client->models().revision(), -1);
  EXPECT_FALSE(client->supportsWorkspaceTools.get());
  EXPECT_FALSE(client->supportsLiveStream.get());
  EXPECT_THAT(client->roomSettings.get(), IsEmpty());
  EXPECT_THAT(client->queuedItems.get(), IsEmpty());
  EXPECT_THAT(client->approvals.get(), IsEmpty());
  EXPECT_THAT(client->archivedThreads.get(), IsEmpty());
  EXPECT_FALSE(client->isLoadingArchivedThreads.get());
  EXPECT_THAT(client->gitUpdates.get(), IsEmpty());
  EXPECT_THAT(client->runningThreadIDs.get(), IsEmpty());

  // The second loss finds nothing left to resume and no sync to end.
  client->initialSyncError.set("Earlier.");
  client->ready.set(false);
  loop.runUntilIdle();
  EXPECT_EQ(modelWaiter.resumed, 1);
  EXPECT_EQ(gitWaiters[0].resumed, 1);
  EXPECT_EQ(gitWaiters[1].resumed, 1);
  EXPECT_EQ(client->initialSyncError.get(), "Earlier.");
}

TEST_F(ChatClientStateTest, BecomingReadyChangesNothingElse) {
  seedSession();
  int changes = 0;
  client->onChange = [&] { ++changes; };
  client->ready.set(true);
  loop.runUntilIdle();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(modelWaiter.resumed, 0);
  EXPECT_EQ(gitWaiters[0].resumed + gitWaiters[1].resumed, 0);
  EXPECT_TRUE(client->models().waitingRequest().has_value());
  EXPECT_EQ(client->git().waiting(), 2u);
  EXPECT_EQ(client->initialSyncProgress.get(), "Syncing 1/3…");
  EXPECT_EQ(Access::threadSyncRequests(*client).size(), 2u);
  EXPECT_EQ(client->models().revision(), 7);
  EXPECT_TRUE(client->receivedFullCatalog.get());
  EXPECT_THAT(client->runningThreadIDs.get(), ElementsAre("t1"));
  EXPECT_EQ(client->roomSettings->size(), 1u);
}

TEST_F(ChatClientStateTest, WithoutAnInitialSyncItsLastErrorStays) {
  client->ready.set(true);
  client->initialSyncError.set("Could not save. Try again.");
  client->ready.set(false);
  EXPECT_EQ(client->initialSyncError.get(), "Could not save. Try again.");
}

}  // namespace
}  // namespace hx::test
