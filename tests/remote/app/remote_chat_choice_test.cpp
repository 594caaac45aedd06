// The remote model with the chat client: which computer the chat connects,
// the chat's status on that computer's row, and the application's background
// and the system's sleep as the client hears of them.

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"
#include "remote/app/chat_lifecycle.h"
#include "remote/app/remote_model.h"
#include "remote/chat/project_chat_client.h"
#include "remote/pairing/device_pairing.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/fake_system_power.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/relay/fake_websocket.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Access = ProjectChatClientTestAccess;

class UnusedExchange final : public net::HttpsExchange {
 public:
  void send(const net::HttpsRequest&, Completion done) override {
    done({net::HttpsResponse{.status = 404}, {}});
  }
};

class RemoteChatChoiceTest : public ::testing::Test {
 protected:
  // A computer paired before, with its credentials in the store.
  std::string pairedComputer(const std::string& name) {
    const auto hostKey = crypto::P256PrivateKey::generate();
    const std::string hostID = RelayDevice::make(name, hostKey.publicKey()).id;
    store_.save({.service = *Url::parse("https://relay.example"),
                 .device = RelayDevice::make("This device", deviceKey_.publicKey(), hostID),
                 .privateKey = deviceKey_.rawRepresentation(),
                 .hostPublicKey = hostKey.publicKey()},
                name);
    return hostID;
  }
  std::unique_ptr<RemoteModel> makeModel() {
    auto model = std::make_unique<RemoteModel>(
        loop_, RemoteModel::Parts{.store = store_, .pairing = pairing_, .chat = chat_});
    loop_.runUntilIdle();
    return model;
  }
  std::string stateOf(const RemoteModel& model, const std::string& id) const {
    for (const auto& row : model.snapshot().computers) {
      if (row.id == id) return row.state;
    }
    return "(no row)";
  }

  ManualEventLoop loop_;
  test::TempFolder data_;
  crypto::P256PrivateKey deviceKey_ = crypto::P256PrivateKey::generate();
  std::shared_ptr<test::FakeWebSocketConnector> sockets_ =
      std::make_shared<test::FakeWebSocketConnector>(loop_);
  UnusedExchange lookups_;
  PairedComputerStore store_{data_.path()};
  DevicePairing pairing_{loop_,
                         {.lookups = lookups_,
                          .officialServices = {},
                          .environment = {.sockets = sockets_},
                          .deviceName = "This device"}};
  std::shared_ptr<ProjectChatClient> chat_ = ProjectChatClient::create(
      loop_,
      {.store = ChatHistoryStore(data_.path() / "ClientChats", data_.path() / "ClientAttachments"),
       .voicePersistence = VoiceSettingsPersistence::inMemory(),
       .environment = {.sockets = sockets_, .random = [] { return 0.5; }},
       .factory = std::make_shared<test::FakePeerConnectionFactory>(loop_),
       .tailscaleStatus = [] { return TailscaleStatus{}; }});
};

TEST_F(RemoteChatChoiceTest, TheChatConnectsTheChosenComputerAndItsRowShowsTheChatsStatus) {
  const std::string studio = pairedComputer("Studio");
  const std::string laptop = pairedComputer("Laptop");
  auto model = makeModel();
  // At start: the first computer of the list.
  ASSERT_EQ(sockets_->connections().size(), 1u);
  EXPECT_EQ(model->snapshot().chat.computerID, studio);
  EXPECT_EQ(model->snapshot().chat.status, "Connecting…");
  EXPECT_EQ(stateOf(*model, studio), "Connecting…");
  EXPECT_EQ(stateOf(*model, laptop), "Paired");

  // The relay's refusal shows as the chat's notice.
  sockets_->last().deliver(Json{{"type", "challenge"}, {"nonce", std::string(43, 'n')}});
  sockets_->last().deliver(Json{{"type", "error"}, {"error", "not_paired"}});
  loop_.runUntilIdle();
  EXPECT_EQ(model->snapshot().chat.notice, "Pair again.");

  ASSERT_TRUE(model->choose(laptop));
  loop_.runUntilIdle();
  ASSERT_EQ(sockets_->connections().size(), 2u);
  EXPECT_EQ(model->snapshot().chat.computerID, laptop);
  EXPECT_EQ(stateOf(*model, studio), "Paired");
  EXPECT_EQ(stateOf(*model, laptop), "Connecting…");

  // Forgetting the chosen computer disconnects the chat.
  EXPECT_TRUE(model->forget(laptop));
  loop_.runUntilIdle();
  EXPECT_TRUE(sockets_->last().ended);
  EXPECT_EQ(model->snapshot().chat.computerID, std::nullopt);
  EXPECT_EQ(model->snapshot().chat.status, "Choose a computer");
  EXPECT_FALSE(model->snapshot().chat.ready);
  EXPECT_EQ(stateOf(*model, studio), "Paired");
  EXPECT_FALSE(model->choose(laptop));

  // The model's end (the program quitting) disconnects it too.
  ASSERT_TRUE(model->choose(studio));
  loop_.runUntilIdle();
  EXPECT_FALSE(sockets_->last().ended);
  model.reset();
  loop_.runUntilIdle();
  EXPECT_TRUE(sockets_->last().ended);
  EXPECT_EQ(chat_->status.get(), "Choose a computer");
}

TEST_F(RemoteChatChoiceTest, EveryComputerShowsItsLatestChatAndQuittingWritesThePendingDraft) {
  const std::string studio = pairedComputer("Studio");
  const std::string laptop = pairedComputer("Laptop");
  const ChatHistoryStore store(data_.path() / "ClientChats", data_.path() / "ClientAttachments");
  const auto hostWith = [&](const std::string& hostID, const std::string& text) {
    const CachedChatRoom room{.id = Uuid::random(),
                              .title = "Room",
                              .lines = {ChatLine{.id = Uuid::random(), .role = "assistant", .text = text}},
                              .updatedAt = WallTime::fromReferenceSeconds(10)};
    store.saveRoom(room, hostID, std::nullopt, false);
    CachedChatHost host;
    host.rooms.push_back({.id = room.id, .title = room.title, .updatedAt = room.updatedAt, .lastText = text,
                          .lastRole = "assistant"});
    store.saveHost(host, hostID);
    return room.id;
  };
  const Uuid studioRoom = hostWith(studio, "studio's answer");
  hostWith(laptop, "two\nlines");

  auto model = makeModel();
  const auto previewOf = [&](const std::string& id) -> std::optional<std::string> {
    for (const auto& row : model->snapshot().computers) {
      if (row.id == id && row.chatPreview) return row.chatPreview->text;
    }
    return std::nullopt;
  };
  // The chosen computer's room was entered at the connect.
  EXPECT_EQ(chat_->room.get(), studioRoom);
  EXPECT_EQ(previewOf(studio), "studio's answer");
  EXPECT_EQ(previewOf(laptop), "two lines");

  chat_->window().saveDraft("not sent yet", false);
  loop_.runUntilIdle();
  EXPECT_EQ(previewOf(studio), "not sent yet");
  // Quitting before the quiet period ends still writes the draft.
  model.reset();
  EXPECT_EQ(store.loadRoom(studioRoom, studio)->draft, "not sent yet");
}

TEST_F(RemoteChatChoiceTest, AComputerPairedAgainOnAnotherRelayIsReachedThereAtOnce) {
  const auto hostKey = crypto::P256PrivateKey::generate();
  const std::string hostID = RelayDevice::make("Studio", hostKey.publicKey()).id;
  const auto pairedOn = [&](const std::string& relay, const crypto::P256PrivateKey& deviceKey) {
    store_.save({.service = *Url::parse(relay),
                 .device = RelayDevice::make("This device", deviceKey.publicKey(), hostID),
                 .privateKey = deviceKey.rawRepresentation(),
                 .hostPublicKey = hostKey.publicKey()},
                "Studio");
  };
  pairedOn("https://relay.example", deviceKey_);
  auto model = makeModel();
  ASSERT_EQ(sockets_->connections().size(), 1u);
  EXPECT_EQ(sockets_->last().url, "wss://relay.example/v2/ws");
  // The old relay is gone: the chat keeps trying it.
  sockets_->last().end();
  loop_.advance(Seconds(1));
  loop_.runUntilIdle();

  // Choosing it again on the same sign-in keeps the running connection.
  const std::size_t before = sockets_->connections().size();
  ASSERT_TRUE(model->choose(hostID));
  loop_.runUntilIdle();
  EXPECT_EQ(sockets_->connections().size(), before);

  // Paired again: the computer's new relay and this device's new key.
  const auto newKey = crypto::P256PrivateKey::generate();
  pairedOn("https://relay-two.example", newKey);
  ASSERT_TRUE(model->choose(hostID));
  loop_.runUntilIdle();
  ASSERT_EQ(sockets_->connections().size(), before + 1);
  EXPECT_EQ(sockets_->last().url, "wss://relay-two.example/v2/ws");
  for (std::size_t i = 0; i < before; ++i) EXPECT_TRUE(sockets_->connections()[i]->ended) << i;
  EXPECT_EQ(stateOf(*model, hostID), "Connecting…");
  loop_.advance(Seconds(30));
  loop_.runUntilIdle();
  for (std::size_t i = before + 1; i < sockets_->connections().size(); ++i) {
    EXPECT_EQ(sockets_->connections()[i]->url, "wss://relay-two.example/v2/ws") << "never the old relay again";
  }
}

TEST_F(RemoteChatChoiceTest, WithoutAReadableComputerNothingIsChosen) {
  auto model = makeModel();
  EXPECT_TRUE(sockets_->connections().empty());
  EXPECT_EQ(model->snapshot().chat, ChatSnapshot{});
}

TEST_F(RemoteChatChoiceTest, HiddenWindowsAndTheSystemsSleepMoveTheChatToTheBackground) {
  test::FakeSystemPower power;
  ChatLifecycle lifecycle(*chat_, power);
  struct Step {
    const char* name;
    std::function<void()> event;
    bool background;
    bool suspended;
  };
  const std::vector<Step> steps = {
      {"every window hidden", [&] { lifecycle.windowsShown(false); }, true, false},
      {"the same again", [&] { lifecycle.windowsShown(false); }, true, false},
      {"a window shown", [&] { lifecycle.windowsShown(true); }, false, false},
      {"sleep", [&] { power.sleep(); }, false, true},
      {"wake with a window shown", [&] { power.wake(); }, false, false},
      {"hidden", [&] { lifecycle.windowsShown(false); }, true, false},
      {"sleep while hidden", [&] { power.sleep(); }, true, true},
      {"wake with no window shown", [&] { power.wake(); }, true, false},
  };
  for (const auto& step : steps) {
    step.event();
    EXPECT_EQ(Access::isInBackground(*chat_), step.background) << step.name;
    EXPECT_EQ(Access::backgroundSuspendedAt(*chat_).has_value(), step.suspended) << step.name;
  }
}

}  // namespace
}  // namespace hx
