#pragma once

// Follows one Codex thread through its rollout file (the JSON Lines log Codex
// appends to as the thread runs) when the broker does not follow it through
// the app-server. At start it reads the end of the file once, reporting the
// latest settings and a turn still running with what it logged so far; then
// it reads every appended line and reports turn starts, tool items,
// commentary, turn ends and applied settings (rollout_record_mapping.h).
//
// The watcher works on a thread of its own: reading, parsing and every call
// of `onEvent` happen there, one at a time, in file order. start() and stop()
// only hand work to that thread and may be called from any thread; after the
// stop has run no event follows. Destroying the watcher stops it and waits
// for its thread, so never destroy it from inside `onEvent`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "host/codex/rpc/rpc_value.h"

namespace hx {

class LoopThread;

class RolloutTailWatcher {
 public:
  struct TaskStarted {
    std::string turnID;
    friend bool operator==(const TaskStarted&, const TaskStarted&) = default;
  };
  // A tool call or reasoning the file logged, shaped like an app-server
  // thread item ("commandExecution", "fileChange", "mcpToolCall", …).
  struct ItemStarted {
    std::string turnID;
    RPCObject item;
    std::optional<std::int64_t> startedAtMs;
    friend bool operator==(const ItemStarted&, const ItemStarted&) = default;
  };
  struct ItemCompleted {
    std::string turnID;
    RPCObject item;
    std::optional<std::int64_t> startedAtMs;
    std::optional<std::int64_t> completedAtMs;
    friend bool operator==(const ItemCompleted&, const ItemCompleted&) = default;
  };
  struct TaskComplete {
    std::string turnID;
    // "completed", "interrupted", "failed", or the status the file gave.
    std::string status;
    friend bool operator==(const TaskComplete&, const TaskComplete&) = default;
  };
  struct SettingsApplied {
    RPCObject settings;
    friend bool operator==(const SettingsApplied&, const SettingsApplied&) = default;
  };
  using Event = std::variant<TaskStarted, ItemStarted, ItemCompleted, TaskComplete, SettingsApplied>;
  using EventHandler = std::function<void(Event)>;

  // How much of the file's end the start reads.
  static constexpr std::uint64_t kReplayWindow = 524'288;

  // Sets the watcher up without touching the file.
  RolloutTailWatcher(std::string threadID, std::string path, EventHandler onEvent);
  ~RolloutTailWatcher();
  RolloutTailWatcher(const RolloutTailWatcher&) = delete;
  RolloutTailWatcher& operator=(const RolloutTailWatcher&) = delete;

  // Opens the file, replays its end and follows it. A file that cannot be
  // opened, or is no regular file, leaves the watcher idle for good. Once
  // only; nothing after stop().
  void start();
  // Closes everything; final. A second stop does nothing.
  void stop();

  const std::string& threadID() const { return threadID_; }
  const std::string& path() const { return path_; }

  // Test seams, run on the watcher's thread: `afterReplayMeasured` between
  // the start's measuring of the file and its reading of the end;
  // `afterStartSteps` at the end of every start's work, whatever it did. Set
  // before start().
  struct Seams {
    std::function<void()> afterReplayMeasured;
    std::function<void()> afterStartSteps;
  };
  void setSeams(Seams seams);

 private:
  struct Core;
  std::string threadID_;
  std::string path_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<LoopThread> thread_;
};

}  // namespace hx
