// Clearing the registry forgets every thread and side chat.

#include "host/codex/broker/codex_thread_registry.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

TEST(CodexThreadRegistry, ClearingForgetsEveryThreadAndSideChat) {
  CodexThreadRegistry registry;
  registry.state("t", "/w");
  registry.sideChats()["side"] = CodexSideChatState{.parentThreadID = "t", .sideThreadID = "side"};
  registry.clear();
  EXPECT_TRUE(registry.all().empty());
  EXPECT_TRUE(registry.sideChats().empty());
}

}  // namespace
}  // namespace hx
