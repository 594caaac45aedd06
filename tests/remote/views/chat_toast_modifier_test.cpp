#include "remote/chatviews/chat_toast_modifier.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

class ChatToastModifierTest : public ::testing::Test {
 protected:
  void show(const std::string& text) { client->setToast(text); }

  ManualEventLoop loop;
  std::shared_ptr<test::FakeChatViewClient> client = std::make_shared<test::FakeChatViewClient>();
  std::unique_ptr<ChatToastModifier> toast = std::make_unique<ChatToastModifier>(loop, client);
};

TEST_F(ChatToastModifierTest, ANewTextShowsForTwoAndAHalfSeconds) {
  int changes = 0;
  toast->onChange = [&] { ++changes; };
  show("Updated");
  EXPECT_EQ(toast->message(), "Updated");
  loop.advance(Seconds(2.499));
  EXPECT_EQ(client->toastText, "Updated");
  loop.advance(Seconds(0.001));
  EXPECT_EQ(client->toastText, std::nullopt);
  EXPECT_EQ(toast->message(), std::nullopt);
  EXPECT_EQ(changes, 2);
}

TEST_F(ChatToastModifierTest, TheSameTextKeepsItsDeadlineAndANewOneGetsAFullTime) {
  show("Saved");
  loop.advance(Seconds(1));
  show("Saved");
  client->announce();
  loop.advance(Seconds(1.5));
  EXPECT_EQ(client->toastText, std::nullopt) << "the same text does not extend it";

  show("Saved");
  loop.advance(Seconds(1));
  show("Saved · gpt");
  loop.advance(Seconds(2.4));
  EXPECT_EQ(client->toastText, "Saved · gpt") << "a new text does";
  loop.advance(Seconds(0.1));
  EXPECT_EQ(client->toastText, std::nullopt);
}

TEST_F(ChatToastModifierTest, ATapClearsAtOnceAndAToastGoneEarlyClearsNothingLater) {
  show("Updated");
  loop.advance(Seconds(1));
  toast->tap();
  EXPECT_EQ(client->toastText, std::nullopt);
  EXPECT_EQ(toast->message(), std::nullopt);
  loop.advance(Seconds(1));
  show("Could not load chats.");
  loop.advance(Seconds(1));
  EXPECT_EQ(client->toastText, "Could not load chats.") << "the first deadline has passed";

  // The client drops it itself, then shows another.
  client->toastText.reset();
  client->announce();
  loop.advance(Seconds(1));
  show("Updated");
  loop.advance(Seconds(2.4));
  EXPECT_EQ(client->toastText, "Updated");

  // The view goes with its toast on screen: nothing clears it afterwards.
  toast.reset();
  loop.advance(Seconds(10));
  EXPECT_EQ(client->toastText, "Updated");
}

}  // namespace
}  // namespace hx
