#pragma once

// Rollout watcher events as one-line texts that tables can list, and a
// collector that receives them on the watcher's thread.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/time.h"
#include "host/codex/state/rollout_tail_watcher.h"

namespace hx::test {

// "taskStarted t1", "itemStarted t1 @5 {...}", "itemCompleted t1 @5-7 {...}",
// "taskComplete t1 completed", "settingsApplied {...}". Objects are written
// with sorted keys; an id that is an upper-case UUID shows as "UUID".
std::string describe(const RolloutTailWatcher::Event& event);
// The kind and, for items, the item's type: "itemStarted commandExecution".
std::string kindOf(const RolloutTailWatcher::Event& event);

class RolloutEventCollector {
 public:
  RolloutTailWatcher::EventHandler handler();

  std::vector<RolloutTailWatcher::Event> events() const;
  std::size_t count() const;
  // Waits until at least `count` events came; false after `limit`.
  bool waitForCount(std::size_t count, Seconds limit = Seconds(60)) const;
  // Waits until the events so far satisfy `done`; false after `limit`.
  bool waitUntil(const std::function<bool(const std::vector<RolloutTailWatcher::Event>&)>& done,
                 Seconds limit = Seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RolloutTailWatcher::Event> events_;
};

}  // namespace hx::test
