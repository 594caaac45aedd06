#include "tests/host/codex/support/rollout_events.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "core/codec/uuid.h"

namespace hx::test {
namespace {

// Sorted keys, so a table need not follow the order items are built in; a
// generated id (an upper-case UUID) as "UUID".
std::string sortedText(const Json& value) {
  nlohmann::json sorted = nlohmann::json::parse(value.dump());
  if (sorted.is_object() && sorted.contains("id") && sorted["id"].is_string()) {
    const std::string id = sorted["id"];
    if (const auto uuid = Uuid::parse(id); uuid && uuid->toString() == id) sorted["id"] = "UUID";
  }
  return sorted.dump();
}

std::string times(std::optional<std::int64_t> started, std::optional<std::int64_t> completed, bool both) {
  const auto text = [](std::optional<std::int64_t> t) { return t ? std::to_string(*t) : std::string("none"); };
  return " @" + text(started) + (both ? "-" + text(completed) : std::string());
}

}  // namespace

std::string describe(const RolloutTailWatcher::Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RolloutTailWatcher::TaskStarted>) {
          return "taskStarted " + e.turnID;
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::ItemStarted>) {
          return "itemStarted " + e.turnID + times(e.startedAtMs, std::nullopt, false) + " " + sortedText(e.item.value);
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::ItemCompleted>) {
          return "itemCompleted " + e.turnID + times(e.startedAtMs, e.completedAtMs, true) + " " +
                 sortedText(e.item.value);
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::TaskComplete>) {
          return "taskComplete " + e.turnID + " " + e.status;
        } else {
          return "settingsApplied " + sortedText(e.settings.value);
        }
      },
      event);
}

std::string kindOf(const RolloutTailWatcher::Event& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RolloutTailWatcher::TaskStarted>) {
          return "taskStarted";
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::ItemStarted>) {
          return "itemStarted " + e.item.value.value("type", "");
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::ItemCompleted>) {
          return "itemCompleted " + e.item.value.value("type", "");
        } else if constexpr (std::is_same_v<E, RolloutTailWatcher::TaskComplete>) {
          return "taskComplete " + e.status;
        } else {
          return "settingsApplied";
        }
      },
      event);
}

RolloutTailWatcher::EventHandler RolloutEventCollector::handler() {
  return [this](RolloutTailWatcher::Event event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  };
}

std::vector<RolloutTailWatcher::Event> RolloutEventCollector::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::size_t RolloutEventCollector::count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

bool RolloutEventCollector::waitForCount(std::size_t count, Seconds limit) const {
  return waitUntil([count](const auto& events) { return events.size() >= count; }, limit);
}

bool RolloutEventCollector::waitUntil(
    const std::function<bool(const std::vector<RolloutTailWatcher::Event>&)>& done, Seconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(limit),
                           [&] { return done(events_); });
}

}  // namespace hx::test
