// The chat client on its whole road: the Node relay with TLS, the host's
// relay service with the real project-chat host, and a client paired by
// link, each end on a GStreamer engine of its own. The client connects, hears
// the host's answer to its opening catalog, and comes back by itself after
// the relay drops its connection or says the computer went offline, and
// after the host quits or loses its relay; the same through HalvixRelay, and
// after the host moved to another relay.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "tests/support/codex/catalog_project.h"
#include "tests/support/remote/project_chat_client_test_access.h"
#include "tests/support/remote/remote_chat_road.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

class RemoteChatRoadTest : public ::testing::Test {
 protected:
  RemoteChatRoadTest() = default;
  explicit RemoteChatRoadTest(RemoteChatRoad::Options options) : options(std::move(options)) {}

  void SetUp() override {
    road = std::make_unique<RemoteChatRoad>(loop, std::move(options));
    phone = &road->pairClient("Phone");
    ASSERT_TRUE(road->connect(*phone)) << phone->chat->status.get();
  }
  void TearDown() override { road.reset(); }

  // Waits until the client leaves "Connected" and shows it again.
  bool reconnects() {
    if (!road->waitFor([&] { return !phone->chat->ready.get(); })) return false;
    return road->waitFor([&] { return phone->chat->ready.get(); });
  }
  bool showed(const std::string& status, std::size_t from) const {
    return std::find(phone->statuses.begin() + static_cast<std::ptrdiff_t>(from),
                     phone->statuses.end(), status) != phone->statuses.end();
  }
  std::string deviceID() const { return phone->credentials.device.id; }

  void connectsAndHearsTheHostsCatalog() {
    EXPECT_EQ(phone->chat->status.get(), "Connected");
    ASSERT_TRUE(road->waitFor([&] {
      return std::ranges::any_of(phone->received,
                                 [](const ChatPacket& p) { return p.kind == "catalog"; });
    })) << "packets: "
        << phone->received.size();
    EXPECT_TRUE(road->host().sessions().contains(deviceID()));
  }

  RemoteChatRoad::Options options;
  EventLoop loop;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
};

TEST_F(RemoteChatRoadTest, TheClientConnectsAndHearsTheHostsCatalog) { connectsAndHearsTheHostsCatalog(); }

// The same road through HalvixRelay: the client pairs there by the host's
// link, greets the host and hears it through the relay's routes.
class RemoteChatHalvixRelayRoadTest : public RemoteChatRoadTest {
 protected:
  RemoteChatHalvixRelayRoadTest() : RemoteChatRoadTest({.relay = RelayKind::halvix}) {}
};

TEST_F(RemoteChatHalvixRelayRoadTest, TheClientConnectsAndHearsTheHostsCatalog) { connectsAndHearsTheHostsCatalog(); }

// A computer without Codex: the client hears so from the host's own answer
// to the reading its first catalog brings.
class RemoteChatWithoutCodexRoadTest : public RemoteChatRoadTest {
 protected:
  RemoteChatWithoutCodexRoadTest() : RemoteChatRoadTest({.codexCLIPath = ""}) {}
};

TEST_F(RemoteChatWithoutCodexRoadTest, TheClientLearnsTheComputerHasNoCodex) {
  ASSERT_TRUE(road->waitFor([&] { return phone->chat->codexMissing.get(); }, Seconds(30)));
  EXPECT_TRUE(std::ranges::any_of(phone->received, [](const ChatPacket& p) {
    return p.kind == "modelConfigResult" && !p.modelConfig;
  }));
}

// The host's relay address changes (its old relay goes away) and the person
// pairs the same computer again on the device.
class RemoteChatMovedHostRoadTest : public RemoteChatRoadTest {
 protected:
  RemoteChatMovedHostRoadTest()
      : RemoteChatRoadTest({.relay = RelayKind::halvix, .spareRelay = RelayKind::halvix}) {}
};

TEST_F(RemoteChatMovedHostRoadTest, PairingAgainReconnectsAtOnceOnTheNewRelay) {
  road->moveHostToSpareRelay();
  road->firstRelay().halvix().stop(SIGTERM);
  ASSERT_TRUE(road->waitFor([&] { return !phone->chat->ready.get(); }));

  road->pairAgain(*phone);
  EXPECT_NE(phone->credentials.service.text.find(":" + std::to_string(road->spareRelay().halvix().port())),
            std::string::npos)
      << phone->credentials.service.text;
  // Well before the client's own retries would reach a relay that is gone.
  ASSERT_TRUE(road->connect(*phone, Seconds(30))) << phone->chat->status.get();
  EXPECT_EQ(phone->chat->status.get(), "Connected");
  const std::size_t heard = phone->received.size();
  ASSERT_TRUE(road->waitFor([&] {
    return std::any_of(phone->received.begin() + static_cast<std::ptrdiff_t>(heard), phone->received.end(),
                       [](const ChatPacket& p) { return p.kind == "catalog"; });
  }));
}

TEST_F(RemoteChatRoadTest, ADroppedRelayConnectionComesBackByItself) {
  const std::int64_t since = road->relay().lastSeq();
  EXPECT_EQ(road->relay().control(
                {{"op", "drop"}, {"device", deviceID()}, {"endpoint", "chat"}})["dropped"],
            1);
  ASSERT_TRUE(reconnects());
  EXPECT_EQ(phone->chat->status.get(), "Connected");
  // On a new relay connection.
  road->relay().waitFor(
      loop, {{"kind", "authenticated"}, {"device", deviceID()}, {"endpoint", "chat"}}, since);
}

TEST_F(RemoteChatRoadTest, TheComputerOfflineShowsAndTheClientComesBackByItself) {
  const std::size_t from = phone->statuses.size();
  EXPECT_EQ(road->relay().control({{"op", "send"},
                                   {"device", deviceID()},
                                   {"endpoint", "chat"},
                                   {"message", {{"type", "offline"}}}})["sent"],
            1);
  ASSERT_TRUE(reconnects());
  EXPECT_TRUE(showed("Computer offline", from));
  EXPECT_EQ(phone->chat->status.get(), "Connected");
}

// The chat leaves "Connected" when its computer goes, and shows it again by
// itself once the computer is back. Through HalvixRelay, which answers a
// route to a computer it does not hold with "offline".
class RemoteChatComputerGoneRoadTest : public RemoteChatRoadTest {
 protected:
  RemoteChatComputerGoneRoadTest() : RemoteChatRoadTest({.relay = RelayKind::halvix}) {}

  // The client shows "Connected" again, and hears the host's answer to its
  // opening catalog on the new channel.
  void comesBack() {
    const std::size_t heard = phone->received.size();
    ASSERT_TRUE(road->waitFor([&] { return phone->chat->ready.get(); })) << phone->chat->status.get();
    EXPECT_EQ(phone->chat->status.get(), "Connected");
    EXPECT_TRUE(road->waitFor([&] {
      return std::any_of(phone->received.begin() + static_cast<std::ptrdiff_t>(heard), phone->received.end(),
                         [](const ChatPacket& p) { return p.kind == "catalog"; });
    }));
  }
};

// The host quits: it closes the chat channel over the relay on its way out,
// so the client leaves "Connected" at once rather than after its 20 s of
// silence, and its reconnect meets the relay's "offline".
TEST_F(RemoteChatComputerGoneRoadTest, AComputerWhoseHostQuitsShowsOfflineAndComesBack) {
  road->stopHost();
  EXPECT_TRUE(road->waitFor([&] { return !phone->chat->ready.get(); }, Seconds(5))) << phone->chat->status.get();
  EXPECT_TRUE(road->waitFor([&] { return phone->chat->status.get() == "Computer offline"; }, Seconds(5)))
      << phone->chat->status.get();
  EXPECT_FALSE(phone->chat->ready.get());
  road->startHost();
  comesBack();
}

// The relay drops the host's connection, as when the computer is cut off or
// its Halvix Host is killed: the host has lost the client's chat without
// telling it. The client's pings go unanswered, and it leaves "Connected" at
// the first wake-up after its silence limit, then comes back once the host
// has signed in again.
TEST_F(RemoteChatRoadTest, AComputerWhoseRelayConnectionDropsIsLeftAndComesBack) {
  // The host's catalog says whether it streams turns live, which sets the
  // client's silence limit.
  ASSERT_TRUE(road->waitFor(
      [&] { return std::ranges::any_of(phone->received, [](const ChatPacket& p) { return p.kind == "catalog"; }); }));
  const std::string host = road->hostDevice().id;
  EXPECT_EQ(road->relay().control({{"op", "drop"}, {"device", host}, {"endpoint", "desktop"}})["dropped"], 1);
  // The last answer may be up to one wake-up old at the drop (the longer
  // values while the host streams turns live); the rest is slack for real
  // peers under sanitizers.
  const bool live = phone->chat->supportsLiveStream.get();
  const Seconds limit =
      (live ? ChatConnection::kLiveStreamSilenceLimit : ChatConnection::kSilenceLimit) +
      (live ? ChatConnection::kLiveStreamSupervisionInterval
            : ChatConnection::kSupervisionInterval) +
      Seconds(5);
  EXPECT_TRUE(road->waitFor([&] { return !phone->chat->ready.get(); }, limit)) << phone->chat->status.get();
  ASSERT_TRUE(road->waitFor([&] { return phone->chat->ready.get(); })) << phone->chat->status.get();
  EXPECT_EQ(phone->chat->status.get(), "Connected");
}

// Two clients in one chat of the host's workspace project, the host's
// catalog read from a Codex home that names the workspace.
class RemoteChatRoomRoadTest : public ::testing::Test {
 protected:
  using Access = ProjectChatClientTestAccess;

  void SetUp() override {
    std::filesystem::create_directories(workspace());
    makeCatalogProject(codexHome(), workspace());
    road =
        std::make_unique<RemoteChatRoad>(loop, RemoteChatRoad::Options{.codexHome = codexHome()});
    // One invitation at a time: the second opens once the first was used.
    phone = &road->pairClient("Phone");
    ASSERT_TRUE(road->connect(*phone)) << phone->chat->status.get();
    tablet = &road->pairClient("Tablet");
    ASSERT_TRUE(road->connect(*tablet)) << tablet->chat->status.get();
  }
  void TearDown() override { road.reset(); }

  std::filesystem::path codexHome() const { return temp.path() / "codex"; }
  std::filesystem::path workspace() const { return temp.path() / "workspace"; }

  // The first packet of `kind` the client got from `from` on that `done` accepts.
  static const ChatPacket* find(const RemoteChatRoad::Client& client, const std::string& kind,
                                const std::function<bool(const ChatPacket&)>& accepts = {},
                                std::size_t from = 0) {
    for (std::size_t i = from; i < client.received.size(); ++i) {
      const ChatPacket& p = client.received[i];
      if (p.kind == kind && (!accepts || accepts(p))) return &p;
    }
    return nullptr;
  }
  bool waitForPacket(const RemoteChatRoad::Client& client, const std::string& kind,
                     const std::function<bool(const ChatPacket&)>& accepts = {},
                     std::size_t from = 0) {
    return road->waitFor([&] { return find(client, kind, accepts, from) != nullptr; });
  }
  static bool carries(const ChatPacket& p, const Uuid& line) {
    return p.kind == "lines" && p.lines &&
           std::ranges::any_of(*p.lines, [&](const ChatLine& l) { return l.id == line; });
  }
  std::size_t countLines(const RemoteChatRoad::Client& client, const Uuid& line,
                         std::size_t from) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < client.received.size(); ++i) {
      if (carries(client.received[i], line)) ++n;
    }
    return n;
  }
  // Whether the host still waits for the client to acknowledge the line.
  bool hostAwaitsAck(const RemoteChatRoad::Client& client, const Uuid& line) const {
    const auto& pending = road->host().pendingDeliveries();
    const auto it = pending.find(client.credentials.device.id);
    return it != pending.end() &&
           std::ranges::any_of(it->second, [&](const ChatPacket& p) { return carries(p, line); });
  }
  // Sends a text into the room as a person typing it would, by hand.
  Uuid say(RemoteChatRoad::Client& client, const std::string& text) {
    ChatPacket packet{.kind = "text",
                      .room = client.chat->room.get(),
                      .project = client.chat->project.get(),
                      .text = text};
    EXPECT_TRUE(client.chat->sendPacket(packet));
    return packet.request;
  }

  EventLoop loop;
  TempFolder temp;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
  RemoteChatRoad::Client* tablet = nullptr;
};

TEST_F(RemoteChatRoomRoadTest, ANewChatIsSharedByRoomIDAndItsLinesReachTheOtherClientOnce) {
  ASSERT_TRUE(waitForPacket(*phone, "catalog",
                            [](const ChatPacket& p) { return p.choices && !p.choices->empty(); }));
  const std::string project =
      find(*phone, "catalog", [](const ChatPacket& p) { return p.choices && !p.choices->empty(); })
          ->choices->front()
          .id;

  // A new chat in the workspace project, on screen: the ping of its room
  // is answered.
  phone->chat->window().registerHistoryView(Uuid::random());
  phone->chat->opening().openChat(project, std::nullopt, std::nullopt);
  ASSERT_TRUE(phone->chat->room.get());
  const Uuid room = *phone->chat->room.get();
  EXPECT_EQ(phone->chat->project.get(), project);
  EXPECT_TRUE(waitForPacket(*phone, "pong"));

  // The other client opens it by its id and enters it on the host's answer,
  // once its own opening traffic is answered: a catalog that comes after
  // the open may end the wait for it.
  ASSERT_TRUE(waitForPacket(*tablet, "catalog",
                            [](const ChatPacket& p) { return p.choices && !p.choices->empty(); }));
  tablet->chat->opening().openChat(std::nullopt, room, std::nullopt);
  EXPECT_TRUE(Access::switching(*tablet->chat));
  EXPECT_TRUE(Access::pending(*tablet->chat).has_value());
  ASSERT_TRUE(road->waitFor([&] { return tablet->chat->room.get() == room; }));
  EXPECT_FALSE(Access::switching(*tablet->chat));
  EXPECT_EQ(tablet->chat->project.get(), project);

  // The phone's message reaches the tablet once, acknowledged.
  const Uuid hello = say(*phone, "hello from the phone");
  ASSERT_TRUE(road->waitFor([&] {
    return std::ranges::any_of(tablet->chat->lines.get(),
                               [&](const ChatLine& l) { return l.id == hello; });
  }));
  EXPECT_EQ(std::ranges::count(tablet->chat->lines.get(), hello, &ChatLine::id), 1);

  // Its channel dropped and opened again, the tablet is not sent it again:
  // once the host has its acknowledgement, that is (until then the host
  // rightly sends it again on the new channel).
  ASSERT_TRUE(road->waitFor([&] { return !hostAwaitsAck(*tablet, hello); }));
  const std::size_t before = tablet->received.size();
  EXPECT_EQ(road->relay().control({{"op", "drop"},
                                   {"device", tablet->credentials.device.id},
                                   {"endpoint", "chat"}})["dropped"],
            1);
  ASSERT_TRUE(road->waitFor([&] { return !tablet->chat->ready.get(); }));
  ASSERT_TRUE(road->waitFor([&] { return tablet->chat->ready.get(); }));
  const Uuid after = say(*phone, "after the reconnect");
  ASSERT_TRUE(road->waitFor([&] { return countLines(*tablet, after, before) > 0; }));
  EXPECT_EQ(countLines(*tablet, hello, before), 0u);
  EXPECT_EQ(
      std::ranges::count(tablet->chat->roomRegistry().room(room)->lines, hello, &ChatLine::id), 1);
}

}  // namespace
}  // namespace hx::test
