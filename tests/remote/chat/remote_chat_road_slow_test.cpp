// The chat client on its whole road: the Node relay with TLS, the host's
// relay service with the real project-chat host, and a client paired by
// link, each end on a GStreamer engine of its own. The client connects, hears
// the host's answer to its opening catalog, and comes back by itself after
// the relay drops its connection or says the Mac went offline.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/library_leak_suppressions.h"
#include "tests/support/remote/remote_chat_road.h"

namespace hx::test {
namespace {

class RemoteChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road = std::make_unique<RemoteChatRoad>(loop);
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

  EventLoop loop;
  std::unique_ptr<RemoteChatRoad> road;
  RemoteChatRoad::Client* phone = nullptr;
};

TEST_F(RemoteChatRoadTest, TheClientConnectsAndHearsTheHostsCatalog) {
  EXPECT_EQ(phone->chat->status.get(), "Connected");
  ASSERT_TRUE(road->waitFor([&] {
    return std::ranges::any_of(phone->received,
                               [](const ChatPacket& p) { return p.kind == "catalog"; });
  })) << "packets: "
      << phone->received.size();
  EXPECT_TRUE(road->host().sessions().contains(deviceID()));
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

TEST_F(RemoteChatRoadTest, TheMacOfflineShowsAndTheClientComesBackByItself) {
  const std::size_t from = phone->statuses.size();
  EXPECT_EQ(road->relay().control({{"op", "send"},
                                   {"device", deviceID()},
                                   {"endpoint", "chat"},
                                   {"message", {{"type", "offline"}}}})["sent"],
            1);
  ASSERT_TRUE(reconnects());
  EXPECT_TRUE(showed("Mac offline", from));
  EXPECT_EQ(phone->chat->status.get(), "Connected");
}

}  // namespace
}  // namespace hx::test
