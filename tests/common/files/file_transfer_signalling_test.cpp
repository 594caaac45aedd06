// The file engine's signalling rules, on the in-memory WebRTC engine.

#include <gtest/gtest.h>

#include "common/files/file_transfer_engine.h"
#include "core/protocol/connection_fault.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"

namespace hx::test {
namespace {

constexpr std::string_view kHostCandidate =
    "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

class FileTransferSignallingTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  Uuid connection = Uuid::random();
  int activity = 0;
  int disconnected = 0;
  std::vector<FileTransferSignal> signals;

  std::unique_ptr<FileTransferEngine> make(bool initiator) {
    auto engine = std::make_unique<FileTransferEngine>(loop, factory, connection, initiator,
                                                       std::span<const RelayICE>{});
    engine->onActivity = [this] { ++activity; };
    engine->onDisconnected = [this] { ++disconnected; };
    engine->onSignal = [this](const FileTransferSignal& s) { signals.push_back(s); };
    return engine;
  }
  // The error that ends a waitUntilOpen() started now, once it ends.
  std::shared_ptr<std::optional<std::string>> startWaiting(FileTransferEngine& engine) {
    auto error = std::make_shared<std::optional<std::string>>();
    spawn(loop, "wait", [&engine, error]() -> Task<void> {
      try {
        co_await engine.waitUntilOpen(Seconds(20));
      } catch (const std::exception& e) {
        *error = e.what();
      }
    });
    return error;
  }
  FakePeerConnection& peer() { return *factory->connections.back(); }
  FileTransferSignal signal(std::string_view kind, std::optional<std::string> sdp = std::nullopt) {
    return {.connectionID = connection, .kind = std::string(kind), .sdp = std::move(sdp)};
  }
  FileTransferSignal candidate(std::string text, std::optional<std::int32_t> index = std::nullopt) {
    return {.connectionID = connection,
            .kind = "candidate",
            .candidateSDP = std::move(text),
            .candidateMid = "0",
            .candidateIndex = index};
  }
};

TEST_F(FileTransferSignallingTest, SignalsOfAnotherConnectionOrRoleAreIgnored) {
  auto answerer = make(false);
  FileTransferSignal foreign = signal("offer", "v=0\r\n");
  foreign.connectionID = Uuid::random();
  answerer->handleSignal(foreign);
  EXPECT_EQ(activity, 0);

  answerer->handleSignal(signal("answer", "v=0\r\n"));  // only the initiator takes answers
  answerer->handleSignal(signal("offer", std::string(64000, 'a')));
  answerer->handleSignal(signal("offer"));
  answerer->handleSignal(signal("renegotiate"));
  loop.runUntilIdle();
  EXPECT_EQ(activity, 4);
  EXPECT_TRUE(peer().remoteDescriptionsSet.empty());

  answerer->handleSignal(signal("offer", std::string(63999, 'a')));
  loop.runUntilIdle();
  EXPECT_EQ(peer().remoteDescriptionsSet.size(), 1u);
}

TEST_F(FileTransferSignallingTest, CandidatesWaitForTheRemoteDescriptionUpTo128) {
  auto answerer = make(false);
  answerer->handleSignal(candidate("candidate:2 1 udp 16777215 203.0.113.9 3478 typ relay"));
  answerer->handleSignal(
      candidate("candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active"));
  answerer->handleSignal(candidate(std::string(kHostCandidate) + std::string(8192, ' ')));
  for (int i = 0; i < 129; ++i)
    answerer->handleSignal(
        candidate(std::string(kHostCandidate), i == 0 ? std::nullopt : std::optional(i)));
  loop.runUntilIdle();
  EXPECT_TRUE(peer().candidatesAdded.empty());

  answerer->handleSignal(signal("offer", "v=0\r\n"));
  loop.runUntilIdle();
  ASSERT_EQ(peer().candidatesAdded.size(), 128u);
  EXPECT_EQ(peer().candidatesAdded.front().mlineIndex, 0);
  EXPECT_EQ(peer().candidatesAdded.back().mlineIndex, 127);
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].kind, "answer");
}

TEST_F(FileTransferSignallingTest, OnlyUdpLocalCandidatesLeave) {
  auto initiator = make(true);
  peer().emitIceCandidate(
      {.sdp = "candidate:3 1 tcp 1518280447 192.168.1.20 9 typ host tcptype active"});
  peer().emitIceCandidate({.sdp = std::string(kHostCandidate), .mid = "0", .mlineIndex = 0});
  loop.runUntilIdle();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].candidateSDP, std::string(kHostCandidate));
  EXPECT_EQ(signals[0].candidateIndex, 0);
}

TEST_F(FileTransferSignallingTest, ClosingEndsWaitsWithoutReportingADisconnection) {
  auto initiator = make(true);
  auto waitError = startWaiting(*initiator);
  loop.runUntilIdle();
  initiator->handleSignal(signal("close"));
  initiator->close();
  loop.runUntilIdle();
  EXPECT_EQ(*waitError, "File transfer disconnected.");
  EXPECT_EQ(disconnected, 0);
  EXPECT_TRUE(peer().closed);

  waitError = startWaiting(*initiator);
  loop.runUntilIdle();
  EXPECT_EQ(*waitError, "File transfer closed.");
}

TEST_F(FileTransferSignallingTest, TheChannelNotOpeningInTimeEndsTheWait) {
  auto initiator = make(true);
  auto waitError = startWaiting(*initiator);
  loop.advance(Seconds(19.9));
  EXPECT_FALSE(*waitError);
  loop.advance(Seconds(0.2));
  EXPECT_EQ(*waitError, "File transfer timed out.");
}

TEST_F(FileTransferSignallingTest, LosingTheConnectionReportsItOnce) {
  auto answerer = make(false);
  peer().setConnectionState(webrtc::PeerConnectionState::disconnected);
  loop.runUntilIdle();
  EXPECT_EQ(disconnected, 0);
  peer().setConnectionState(webrtc::PeerConnectionState::failed);
  loop.runUntilIdle();
  EXPECT_EQ(disconnected, 1);
  EXPECT_FALSE(answerer->isOpen());
}

}  // namespace
}  // namespace hx::test
