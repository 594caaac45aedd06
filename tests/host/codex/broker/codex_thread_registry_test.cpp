// The registry's end of the threads' timers: neither clearing it nor its
// end may leave a fallback start or a bridge takeover to fire later.

#include "host/codex/broker/codex_thread_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

TEST(CodexThreadRegistry, ClearingOrEndingItCancelsTheThreadsTimers) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "ended" : "cleared");
    ManualEventLoop loop;
    int fired = 0;
    auto timer = [&loop, &fired]() -> Task<void> {
      co_await sleepFor(loop, Seconds(1));
      ++fired;
    };
    auto registry = std::make_unique<CodexThreadRegistry>();
    CodexThreadState& state = registry->state("t", "/w");
    state.fallbackQueueStartTask = spawn(loop, "fallback start", timer);
    state.bridgeTakeoverTask = spawn(loop, "bridge takeover", timer);
    registry->sideChats()["side"] = CodexSideChatState{.parentThreadID = "t", .sideThreadID = "side"};
    if (destroy) {
      registry.reset();
    } else {
      registry->clear();
      EXPECT_TRUE(registry->all().empty());
      EXPECT_TRUE(registry->sideChats().empty());
    }
    loop.advance(Seconds(2));
    EXPECT_EQ(fired, 0);
  }
}

}  // namespace
}  // namespace hx
