// A relay session against a peer made of the core's own sealed channel, with
// the relay played by hand on a fake socket, in virtual time.
#include "common/relay/relay_session.h"

#include <gtest/gtest.h>

#include "tests/common/relay/relay_session_fixture.h"

namespace hx {
namespace {

constexpr const char* kFailed = "Secure verification failed.";

using test::RelaySessionTest;

TEST_F(RelaySessionTest, AnswersAGreetingAndCarriesSealedMessagesBothWays) {
  auto peer = peerChannel();
  session->receive(routed(greeting(*peer)));
  EXPECT_EQ(readies, 1);
  EXPECT_TRUE(session->isReady());
  const auto replies = routedToPeer();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].type, "helloReply");
  peer->accept(*replies[0].hello, hostKey.publicKey(), wallNow());

  session->receive(routed(peer->seal(bytes("from the peer"))));
  EXPECT_EQ(received, std::vector<std::string>{"from the peer"});
  session->send(bytes("from the host"));
  const auto sealed = routedToPeer().back();
  EXPECT_EQ(peer->open(sealed), bytes("from the host"));
  EXPECT_TRUE(errors.empty());
}

TEST_F(RelaySessionTest, IgnoresWhatIsNotForIt) {
  auto peer = peerChannel();
  RelayMessage notRoute("devices");
  session->receive(notRoute);
  session->receive(routed(greeting(*peer), peerID, "files"));
  session->receive(routed(greeting(*peer), "someone-else"));
  RelayMessage noPayload = routed(greeting(*peer));
  noPayload.payload.reset();
  session->receive(noPayload);
  EXPECT_EQ(readies, 0);
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(routedToPeer().empty());
}

TEST_F(RelaySessionTest, RefusesBrokenOrUnexpectedEnvelopes) {
  auto peer = peerChannel();
  RelayEnvelope bare("hello");
  RelayEnvelope unknown("goodbye");
  RelayMessage garbage = routed(bare);
  garbage.payload = bytes("not json");
  auto stranger = crypto::P256PrivateKey::generate();
  SecureRelayChannel impostor(stranger, transport->credentials().device.id, "chat", "desktop",
                              std::nullopt, std::nullopt, wallNow());
  const RelayMessage cases[] = {
      routed(bare),                        // a greeting without its hello
      routed(unknown),                     // no such type
      garbage,                             // not an envelope
      routed(greeting(*peer, "helloReply")),  // a reply with no channel of ours
      routed(RelayEnvelope("sealed")),     // sealed with no channel
      routed(greeting(impostor)),          // signed by another key
  };
  for (const auto& message : cases) {
    errors.clear();
    session->receive(message);
    EXPECT_EQ(errors, std::vector<std::string>{kFailed});
    EXPECT_FALSE(session->isReady());
  }
  EXPECT_EQ(readies, 0);
}

TEST_F(RelaySessionTest, RefusesAReplayedGreetingForFourMinutes) {
  auto peer = peerChannel();
  const RelayMessage hello = routed(greeting(*peer));
  session->receive(hello);
  ASSERT_TRUE(session->isReady());
  pass(Seconds(239));
  loop.setWallNow(ManualEventLoop::kWallStart);  // keep the greeting's timestamp fresh
  session->receive(hello);
  EXPECT_EQ(errors, std::vector<std::string>{kFailed});
  EXPECT_FALSE(session->isReady());  // the replay also dropped the channel

  pass(Seconds(1));
  loop.setWallNow(ManualEventLoop::kWallStart);
  session->receive(hello);
  EXPECT_TRUE(session->isReady());
  EXPECT_EQ(readies, 2);
}

TEST_F(RelaySessionTest, HoldsAtMost1024RecentGreetings) {
  for (std::size_t i = 0; i < RelaySession::kMaxRecentGreetings; ++i) {
    session->receive(routed(greeting(*peerChannel())));
    pass(Seconds(0.1));
  }
  loop.setWallNow(ManualEventLoop::kWallStart);
  ASSERT_TRUE(errors.empty());
  ASSERT_EQ(readies, 1024);
  // The 1025th new greeting finds the table full.
  const RelayMessage next = routed(greeting(*peerChannel()));
  session->receive(next);
  EXPECT_EQ(errors, std::vector<std::string>{kFailed});
  // Once the oldest entries are 240 s old there is room again.
  pass(Seconds(240 - 102.4 + 0.1));
  loop.setWallNow(ManualEventLoop::kWallStart);
  session->receive(next);
  EXPECT_EQ(readies, 1025);
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(RelaySessionTest, GreetsAsTheInitiator) {
  session = makeSession("pairing-token-of-43-characters-aaaaaaaaaaaa");
  // A sealed message before the reply is dropped without a word.
  session->begin(false);
  auto hellos = routedToPeer();
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].type, "hello");
  EXPECT_TRUE(hellos[0].hello->pairingProof);
  auto peer = peerChannel(*hellos[0].hello);
  EXPECT_FALSE(session->isReady());

  // Spacing: a second greeting only after 10 s, or when forced.
  pass(Seconds(5));
  session->begin(false);
  EXPECT_EQ(routedToPeer().size(), 1u);
  pass(Seconds(5));
  session->begin(false);
  hellos = routedToPeer();
  ASSERT_EQ(hellos.size(), 2u);
  session->begin(true);
  hellos = routedToPeer();
  ASSERT_EQ(hellos.size(), 3u);

  // The peer answers the last greeting.
  peer = peerChannel(*hellos[2].hello);
  session->receive(routed(peer->seal(bytes("too early"))));
  EXPECT_TRUE(received.empty());
  EXPECT_TRUE(errors.empty());
  peer = peerChannel(*hellos[2].hello);
  session->receive(routed(greeting(*peer, "helloReply")));
  EXPECT_EQ(readies, 1);
  ASSERT_TRUE(session->isReady());
  session->receive(routed(peer->seal(bytes("in time"))));
  EXPECT_EQ(received, std::vector<std::string>{"in time"});
  // Ready: begin does nothing, forced or not.
  session->begin(true);
  EXPECT_EQ(routedToPeer().size(), 3u);

  // A second reply is only verified: a genuine one changes nothing ...
  session->receive(routed(greeting(*peerChannel(*hellos[1].hello), "helloReply")));
  EXPECT_TRUE(session->isReady());
  EXPECT_TRUE(errors.empty());
  // ... and a forged one drops the channel.
  ChannelHello forged = peer->localHello();
  forged.signature = hostKey.sign(forged.transcript());
  RelayEnvelope forgedReply("helloReply");
  forgedReply.hello = forged;
  session->receive(routed(forgedReply));
  EXPECT_FALSE(session->isReady());
  EXPECT_EQ(errors, std::vector<std::string>{kFailed});
}

TEST_F(RelaySessionTest, SendNeedsAReadyChannel) {
  session->send(bytes("nothing yet"));
  EXPECT_EQ(errors, std::vector<std::string>{"Reconnect."});
  auto peer = peerChannel();
  session->receive(routed(greeting(*peer)));
  session->reset();
  EXPECT_FALSE(session->isReady());
  session->send(bytes("after reset"));
  EXPECT_EQ(errors.back(), "Reconnect.");
  // After reset a greeting may start at once.
  session->begin(false);
  EXPECT_EQ(routedToPeer().back().type, "hello");

  // Without a ready transport nothing happens at all.
  transport->stop();
  errors.clear();
  session->send(bytes("offline"));
  session->begin(true);
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace hx
