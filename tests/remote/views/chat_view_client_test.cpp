#include "remote/gitviews/chat_view_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/support/remote/fake_chat_view_client.h"

namespace hx {
namespace {

TEST(ChatViewClientTest, ObserversRunUntilTheirTokenIsDropped) {
  test::FakeChatViewClient client;
  std::vector<int> seen;
  std::shared_ptr<void> later;
  // A view closed by the change it observes drops another view's token
  // before that one's turn: the dropped one does not run.
  auto dropper = client.observe([&] {
    seen.push_back(1);
    later.reset();
  });
  later = client.observe([&] { seen.push_back(2); });
  auto kept = client.observe([&] { seen.push_back(3); });
  client.announce();
  EXPECT_EQ(seen, (std::vector<int>{1, 3}));
  dropper.reset();
  seen.clear();
  client.announce();
  EXPECT_EQ(seen, (std::vector<int>{3}));
}

}  // namespace
}  // namespace hx
