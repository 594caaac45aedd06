// The queue's end of the threads' timers: neither clearing it nor its end
// may leave a fallback start or a bridge takeover to fire later.

#include "host/codex/broker/codex_submission_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/runtime/manual_event_loop.h"
#include "tests/host/codex/support/fake_rpc_transport.h"

namespace hx {
namespace {

Task<std::shared_ptr<CodexRPCTransport>> readyTransport(std::shared_ptr<CodexRPCTransport> transport) {
  co_return transport;
}

TEST(CodexSubmissionQueue, ClearingOrEndingItCancelsTheThreadsTimers) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "ended" : "cleared");
    ManualEventLoop loop;
    CodexThreadRegistry threads;
    const auto transport = std::make_shared<test::FakeRPCTransport>();
    auto queue = CodexSubmissionQueue::create(loop, threads,
                                              {.ensureConnection = [transport] { return readyTransport(transport); },
                                               .connection = [transport] { return transport; },
                                               .emit = [](CodexBrokerEvents::Event) {},
                                               .startRolloutWatcher = [](const std::string&) {},
                                               .stopRolloutWatcher = [](const std::string&) {},
                                               .beginTurn = [](const std::string&, const std::string&, const Uuid&) {},
                                               .unsubscribeThread = [](std::string) -> Task<void> { co_return; },
                                               .writerLockChecker = [](const std::string&) { return false; }});
    // Left alone, the followed thread's fallback start would start its
    // queued submission and the other's takeover would list its queue.
    CodexThreadState& followed = threads.state("followed", "/w");
    followed.subscribed = true;
    followed.queue = {{.id = "q1", .clientMessageID = "", .text = "later"}};
    threads.state("elsewhere", "/w");
    queue->scheduleFallbackQueueStart("followed");
    queue->scheduleBridgeTakeover("elsewhere");
    if (destroy) {
      queue.reset();
    } else {
      // A cancelled fallback start checks at once, as after a turn began;
      // the broker forgets its threads before it clears the timers.
      threads.erase("followed");
      queue->clear();
      EXPECT_FALSE(queue->isFallbackStartPending("followed"));
      EXPECT_FALSE(queue->isBridgeTakeoverPending("elsewhere"));
    }
    loop.advance(Seconds(5));
    EXPECT_TRUE(transport->calls.empty());
  }
}

}  // namespace
}  // namespace hx
