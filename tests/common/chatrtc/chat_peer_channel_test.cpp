// Two chat peer channels over two real engines in one process, signalling
// each other directly the way the owner's relay session would; and the host
// end against headless Chromium as the device, framing in the page.

#include "common/chatrtc/chat_peer_channel.h"

#include <gtest/gtest.h>

#include "core/protocol/chat_channel_wire.h"
#include "platform/webrtc/gst_peer_connection_factory.h"
#include "tests/support/test_paths.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

Bytes patterned(std::size_t seq, std::size_t size) {
  Bytes bytes(size);
  for (std::size_t j = 0; j < size; ++j)
    bytes[j] = static_cast<std::uint8_t>((seq * 7 + j + j / 251) & 255);
  return bytes;
}

struct End {
  std::shared_ptr<ChatPeerChannel> channel;
  std::vector<Bytes> messages;
  std::vector<std::optional<std::string>> closes;
  int opens = 0;
};

class ChatPeerChannelTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory =
      webrtc::makeGstPeerConnectionFactory(loop);
  Uuid id = Uuid::random();
  End device;  // initiator
  End host;

  void wire(End& self, End& other) {
    self.channel->onSignal = [this, &other](const ChatChannelSignal& signal) {
      // Through the loop, as a relayed signal would arrive.
      loop.post([&other, signal] {
        if (other.channel) other.channel->handleSignal(signal);
      });
    };
    self.channel->onOpen = [&self] { ++self.opens; };
    self.channel->onMessage = [&self](Bytes message) {
      self.messages.push_back(std::move(message));
    };
    self.channel->onClosed = [&self](std::optional<std::string> reason) {
      self.closes.push_back(std::move(reason));
    };
  }

  void connect() {
    device.channel = ChatPeerChannel::make(loop, factory, id, true, {});
    host.channel = ChatPeerChannel::make(loop, factory, id, false, {});
    wire(device, host);
    wire(host, device);
    device.channel->startOffer();
    ASSERT_TRUE(runUntil(loop, [&] { return device.opens == 1 && host.opens == 1; }));
    ASSERT_TRUE(runUntil(loop, [&] { return device.channel->isLive() && host.channel->isLive(); }));
  }

  // Sends each message after waiting for room, as the owner does.
  Task<void> sendAll(ChatPeerChannel& from, std::vector<Bytes> messages, int& sent) {
    for (const Bytes& message : messages) {
      // Generous: a 16 MiB message in front drains slowly on a loaded machine.
      EXPECT_TRUE(co_await from.waitForBufferSpace(Seconds(120)));
      EXPECT_TRUE(from.send(message));
      ++sent;
    }
  }
};

TEST_F(ChatPeerChannelTest, LargestMessageArrivesWholeBothWays) {
  connect();
  const Bytes big = patterned(1, ChatChannelWire::maxMessageBytes);
  int sent = 0;
  spawn(loop, sendAll(*device.channel, {big}, sent), "device");
  spawn(loop, sendAll(*host.channel, {big, patterned(2, 10)}, sent), "host");
  ASSERT_TRUE(runUntil(
      loop, [&] { return host.messages.size() == 1 && device.messages.size() == 2; }, 120));
  EXPECT_TRUE(host.messages[0] == big);
  EXPECT_TRUE(device.messages[0] == big);
  EXPECT_EQ(device.messages[1], patterned(2, 10));
  EXPECT_FALSE(device.channel->send(Bytes(ChatChannelWire::maxMessageBytes + 1)))
      << "a message the framing refuses is not sent";
}

TEST_F(ChatPeerChannelTest, TenThousandSmallMessagesArriveInOrder) {
  connect();
  constexpr std::size_t kCount = 10000;
  std::vector<Bytes> messages;
  for (std::size_t i = 0; i < kCount; ++i) messages.push_back(patterned(i, 16 + i % 200));
  int sent = 0;
  spawn(loop, sendAll(*device.channel, messages, sent), "device");
  ASSERT_TRUE(runUntil(
      loop, [&] { return host.messages.size() == kCount; }, 120))
      << host.messages.size();
  for (std::size_t i = 0; i < kCount; ++i) ASSERT_EQ(host.messages[i], messages[i]) << i;
}

TEST_F(ChatPeerChannelTest, SenderWaitsForTheQueueToDrainAndNeverDrops) {
  connect();
  // Each 4 MiB message fills the data channel's queue far past the 1 MiB
  // ceiling at once; the next send must wait until the peer has taken it.
  const Bytes message = patterned(3, 4 * 1024 * 1024);
  auto data = device.channel->dataChannel();
  ASSERT_TRUE(device.channel->send(message));
  ASSERT_GT(data->bufferedAmount(), ChatChannelWire::maxBufferedBytes);

  std::optional<bool> immediate;
  spawn(loop, "no time", [&]() -> Task<void> {
    immediate = co_await device.channel->waitForBufferSpace(Seconds(0));
  });
  loop.runUntilIdle();
  EXPECT_EQ(immediate, false) << "a zero time-out over the ceiling gives up at once";

  int held = 0;
  int sent = 1;
  spawn(loop, "device", [&]() -> Task<void> {
    for (int i = 1; i < 8; ++i) {
      if (data->bufferedAmount() > ChatChannelWire::maxBufferedBytes) ++held;
      EXPECT_TRUE(co_await device.channel->waitForBufferSpace());
      EXPECT_LE(data->bufferedAmount(), ChatChannelWire::maxBufferedBytes);
      EXPECT_TRUE(device.channel->send(message));
      ++sent;
    }
  });
  ASSERT_TRUE(runUntil(
      loop, [&] { return host.messages.size() == 8; }, 120))
      << host.messages.size();
  EXPECT_EQ(sent, 8);
  EXPECT_GE(held, 6) << "the sender waited on the queue";
  for (const Bytes& m : host.messages) EXPECT_TRUE(m == message);

  // Once closed, a wait ends at once.
  device.channel->close(false, std::nullopt);
  std::optional<bool> afterClose;
  spawn(loop, "closed",
        [&]() -> Task<void> { afterClose = co_await device.channel->waitForBufferSpace(); });
  loop.runUntilIdle();
  EXPECT_EQ(afterClose, false);
}

TEST_F(ChatPeerChannelTest, CloseFromEitherSideIsOrderly) {
  for (const bool deviceCloses : {true, false}) {
    SCOPED_TRACE(deviceCloses ? "device closes" : "host closes");
    device = {};
    host = {};
    id = Uuid::random();
    connect();
    End& closer = deviceCloses ? device : host;
    End& other = deviceCloses ? host : device;
    ASSERT_TRUE(closer.channel->send(patterned(5, 100)));
    ASSERT_TRUE(runUntil(loop, [&] { return other.messages.size() == 1; }));
    closer.channel->close(true, "Done.");
    closer.channel->close(true, "Again.");
    ASSERT_TRUE(runUntil(loop, [&] { return !other.closes.empty(); }));
    EXPECT_EQ(closer.closes, std::vector<std::optional<std::string>>{"Done."});
    EXPECT_EQ(other.closes, std::vector<std::optional<std::string>>{"Chat closed."});
    EXPECT_FALSE(other.channel->isOpen());
    EXPECT_FALSE(closer.channel->send(patterned(6, 10)));
    // Nothing more arrives at either end once both have closed.
    runUntil(
        loop, [] { return false; }, 0.5);
    EXPECT_EQ(closer.closes.size(), 1u);
    EXPECT_EQ(other.closes.size(), 1u);
  }
}

// Headless Chromium starts the chat as a device would; the host answers.
class ChatWithChromiumTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::shared_ptr<webrtc::PeerConnectionFactory> factory =
      webrtc::makeGstPeerConnectionFactory(loop);
  RemotePeer browser{{"node",
                      (sourceRoot() / "tests/common/chatrtc/chat_browser_device.mjs").string(),
                      "/usr/bin/chromium"}};
  Uuid id = Uuid::random();
  End host;
  Json page;

  // Trickles the page's candidates to the host and reads the page's counts.
  void poll() {
    page = browser.request({{"op", "poll"}});
    for (const Json& c : page["candidates"]) {
      ChatChannelSignal signal{.connectionID = id,
                               .kind = "candidate",
                               .candidateSDP = c["candidateSDP"].get<std::string>()};
      if (c["candidateMid"].is_string()) signal.candidateMid = c["candidateMid"].get<std::string>();
      if (c["candidateIndex"].is_number()) signal.candidateIndex = c["candidateIndex"].get<int>();
      if (host.channel) host.channel->handleSignal(signal);
    }
  }
  bool pageUntil(const std::function<bool()>& done, double seconds = 60) {
    return runUntil(
        loop,
        [&] {
          poll();
          return done();
        },
        seconds);
  }

  void connect() {
    host.channel = ChatPeerChannel::make(loop, factory, id, false, {});
    host.channel->onSignal = [this](const ChatChannelSignal& signal) {
      Json forward = signal.toJson();
      loop.post([this, forward] { browser.request({{"op", "signal"}, {"signal", forward}}); });
    };
    host.channel->onOpen = [this] { ++host.opens; };
    host.channel->onMessage = [this](Bytes m) { host.messages.push_back(std::move(m)); };
    host.channel->onClosed = [this](std::optional<std::string> reason) {
      host.closes.push_back(std::move(reason));
    };
    const Json offer = browser.request({{"op", "offer"}});
    host.channel->handleSignal(
        {.connectionID = id, .kind = "offer", .sdp = offer["sdp"].get<std::string>()});
    ASSERT_TRUE(pageUntil([&] { return host.opens == 1 && page["readyState"] == "open"; }));
  }

  Bytes browserPattern(std::size_t seq, std::size_t size) {
    Bytes bytes(size);
    for (std::size_t j = 0; j < size; ++j)
      bytes[j] = static_cast<std::uint8_t>((seq * 7 + j) & 255);
    return bytes;
  }
};

TEST_F(ChatWithChromiumTest, LargestMessageAndTenThousandSmallOnesCrossBothWays) {
  connect();
  // Host to page: the largest message, then 10,000 small ones, with the
  // owner's wait for buffer space before each.
  std::vector<Bytes> outgoing{browserPattern(0, ChatChannelWire::maxMessageBytes)};
  for (std::size_t i = 1; i <= 10000; ++i) outgoing.push_back(browserPattern(i, 1 + i % 300));
  int sent = 0;
  spawn(loop, "host", [&, outgoing]() -> Task<void> {
    for (const Bytes& m : outgoing) {
      // A generous wait: the 16 MiB in front drains slowly on a loaded machine.
      if (!co_await host.channel->waitForBufferSpace(Seconds(120)) || !host.channel->send(m))
        co_return;
      ++sent;
    }
  });
  ASSERT_TRUE(pageUntil([&] { return page["received"] == 10001; }, 180))
      << page.dump() << " sent " << sent;
  EXPECT_TRUE(page["valid"].get<bool>()) << "the page found a damaged or reordered message";
  EXPECT_EQ(page["firstSizes"][0], ChatChannelWire::maxMessageBytes);

  // Page to host, framed by the page.
  Json sizes = Json::array();
  sizes.push_back(ChatChannelWire::maxMessageBytes);
  for (int i = 1; i <= 10000; ++i) sizes.push_back(1 + i % 300);
  browser.request({{"op", "send"}, {"sizes", sizes}, {"first", 0}});
  ASSERT_TRUE(runUntil(
      loop, [&] { return host.messages.size() == 10001; }, 180))
      << host.messages.size();
  EXPECT_TRUE(host.messages[0] == browserPattern(0, ChatChannelWire::maxMessageBytes));
  for (std::size_t i = 1; i < host.messages.size(); ++i)
    ASSERT_EQ(host.messages[i], browserPattern(i, 1 + i % 300)) << i;
}

TEST_F(ChatWithChromiumTest, PageClosingTheChannelClosesTheChat) {
  connect();
  browser.request({{"op", "close"}});
  ASSERT_TRUE(runUntil(loop, [&] { return !host.closes.empty(); }));
  EXPECT_EQ(host.closes, std::vector<std::optional<std::string>>{"Chat closed."});
  EXPECT_FALSE(host.channel->send(Bytes{1}));
}

TEST_F(ChatWithChromiumTest, HostClosingSignalsThePage) {
  connect();
  host.channel->close(true, std::nullopt);
  EXPECT_EQ(host.closes, std::vector<std::optional<std::string>>{std::nullopt});
  // The "close" signal reaches the page, which closes its end at once; the
  // transport it closes with is already gone, so "closing" is as far as the
  // page's own state may get before its consent checks time out.
  ASSERT_TRUE(pageUntil([&] { return page["readyState"] != "open"; }));
}

}  // namespace
}  // namespace hx::test
