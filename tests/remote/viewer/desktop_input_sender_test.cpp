#include "remote/viewer/desktop_input_sender.h"

#include <gtest/gtest.h>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

struct Sent {
  InputPacket packet;
  bool pointer = false;
  bool reset = false;
};

class DesktopInputSenderTest : public ::testing::Test {
 protected:
  DesktopInputSenderTest()
      : sender_(loop_, session_,
                {.send = [this](const SessionMessage& m, bool pointer) { record(m, pointer); },
                 .pointerBusy = [this] { return busy_; },
                 .reset = [this](const InputPacket& p) { sent_.push_back({p, false, true}); }}) {}

  void record(const SessionMessage& message, bool pointer) {
    const auto* input = message.get<SessionMessage::Input>();
    ASSERT_NE(input, nullptr);
    sent_.push_back({input->packet, pointer, false});
  }

  static InputEvent move(double x) { return InputEvent::Move{NormalizedPoint{x, 0.5}}; }

  ManualEventLoop loop_;
  const Uuid session_ = Uuid::random();
  bool busy_ = false;
  std::vector<Sent> sent_;
  DesktopInputSender sender_;
};

TEST_F(DesktopInputSenderTest, NumbersEveryPacketAndPicksTheChannelByEvent) {
  const Uuid surface = Uuid::random();
  sender_.send(move(0.1));
  sender_.setSurface(surface);
  sender_.send(InputEvent::Button{.index = 0, .down = true, .point = {0.1, 0.5}, .clicks = 1});
  sender_.send(InputEvent::Key{.hid = 4, .down = true, .modifiers = {}, .isRepeat = false});
  sender_.send(move(0.2));
  sender_.send(InputEvent::Scroll{.dx = 0, .dy = 50, .phase = 0, .momentum = {}, .point = NormalizedPoint{0.2, 0.5}});

  ASSERT_EQ(sent_.size(), 5u);
  const struct {
    bool pointer;
    std::optional<std::uint64_t> pointerSequence;
    std::optional<Uuid> surface;
  } expected[] = {
      {true, std::nullopt, std::nullopt}, {false, 1, surface}, {false, std::nullopt, surface},
      {true, std::nullopt, surface},      {false, 4, surface},
  };
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(sent_[i].packet.sessionID, session_);
    EXPECT_EQ(sent_[i].packet.sequence, i + 1);
    EXPECT_EQ(sent_[i].pointer, expected[i].pointer) << i;
    EXPECT_EQ(sent_[i].packet.pointerSequence, expected[i].pointerSequence) << i;
    EXPECT_EQ(sent_[i].packet.surfaceID, expected[i].surface) << i;
  }
}

TEST_F(DesktopInputSenderTest, MovesWaitingForABusyPointerChannelCollapseIntoTheNewest) {
  busy_ = true;
  sender_.send(move(0.1));
  sender_.send(move(0.2));
  sender_.send(move(0.3));
  EXPECT_TRUE(sent_.empty());
  loop_.advance(DesktopInputSender::kMoveRetry);
  EXPECT_TRUE(sent_.empty()) << "still busy";
  busy_ = false;
  loop_.advance(DesktopInputSender::kMoveRetry);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].packet.event, move(0.3));
  EXPECT_EQ(sent_[0].packet.sequence, 3u);
  EXPECT_TRUE(sent_[0].pointer);
  loop_.advance(DesktopInputSender::kMoveRetry * 10);
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(DesktopInputSenderTest, AButtonSupersedesAWaitingMoveAndKeysLeaveItWaiting) {
  busy_ = true;
  sender_.send(move(0.1));
  sender_.send(InputEvent::Key{.hid = 4, .down = true, .modifiers = {}, .isRepeat = false});
  sender_.send(move(0.2));
  sender_.send(InputEvent::Button{.index = 0, .down = true, .point = {0.25, 0.5}, .clicks = 1});
  busy_ = false;
  loop_.advance(DesktopInputSender::kMoveRetry * 2);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_TRUE(sent_[0].packet.event.is<InputEvent::Key>());
  EXPECT_TRUE(sent_[1].packet.event.is<InputEvent::Button>());
  EXPECT_EQ(sent_[1].packet.pointerSequence, 3u) << "the move it supersedes is the one it follows";
}

TEST_F(DesktopInputSenderTest, ReleaseAllGoesThroughTheResetAndDropsAWaitingMove) {
  busy_ = true;
  sender_.send(move(0.1));
  sender_.releaseAll();
  busy_ = false;
  loop_.advance(DesktopInputSender::kMoveRetry * 2);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_TRUE(sent_[0].reset);
  EXPECT_TRUE(sent_[0].packet.event.is<InputEvent::ReleaseAll>());
  EXPECT_EQ(sent_[0].packet.sequence, 2u);
}

}  // namespace
}  // namespace hx
