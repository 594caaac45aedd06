// The rollout tail watcher on real files it follows on its own thread: the
// replay window at start, the tail of appended bytes, truncation, and stop.

#include "host/codex/state/rollout_tail_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/codex/support/rollout_events.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using test::describe;
using Events = std::vector<std::string>;

std::string record(const std::string& type, const std::string& payload) {
  return R"({"type":")" + type + R"(","payload":)" + payload + "}\n";
}
std::string started(const std::string& turn) {
  return record("event_msg", R"({"type":"task_started","turn_id":")" + turn + R"("})");
}
std::string completed(const std::string& turn) {
  return record("event_msg", R"({"type":"task_complete","turn_id":")" + turn + R"("})");
}
std::string itemDone(const std::string& id) {
  return record("event_msg", R"({"type":"item_completed","item":{"id":")" + id + R"("}})");
}
std::string toolCall(const std::string& id) {
  return record("response_item", R"({"type":"function_call","name":"exec_command","call_id":")" + id +
                                     R"(","arguments":"ls"})");
}
std::string settings(const std::string& model) {
  return record("turn_context", R"({"model":")" + model + R"("})");
}

void append(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

void replaceWith(const std::filesystem::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Lines of ignored records padded so the whole is exactly `size` bytes.
std::string filler(std::size_t size) {
  const std::string head = R"({"type":"event_msg","payload":{"type":"token_count","pad":")";
  const std::string tail = "\"}}\n";
  std::string out;
  while (size - out.size() > 2 * 1000) out += head + std::string(1000 - head.size() - tail.size(), 'x') + tail;
  out += head + std::string(size - out.size() - head.size() - tail.size(), 'x') + tail;
  return out;
}

// Descriptors of this process that name `path`, and inotify instances.
int descriptorsTo(const std::filesystem::path& path) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == path) ++n;
  }
  return n;
}
int inotifyInstances() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:inotify") ++n;
  }
  return n;
}

class RolloutTailWatcherTest : public testing::Test {
 protected:
  // A watcher on `file`, started, whose start steps have run when this returns.
  std::unique_ptr<RolloutTailWatcher> startWatcher(RolloutTailWatcher::Seams seams = {}) {
    return startWatcherInto(events, std::move(seams));
  }
  std::unique_ptr<RolloutTailWatcher> startWatcherInto(test::RolloutEventCollector& sink,
                                                       RolloutTailWatcher::Seams seams = {}) {
    auto watcher = std::make_unique<RolloutTailWatcher>("thread", file.string(), sink.handler());
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    auto next = std::move(seams.afterStartSteps);
    seams.afterStartSteps = [ran, next] {
      if (next) next();
      ran->set_value();
    };
    watcher->setSeams(std::move(seams));
    watcher->start();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return watcher;
  }

  // Appends a marker turn start and waits for its event: everything written
  // before it has been read once it shows.
  Events settle() {
    append(file, started("marker"));
    EXPECT_TRUE(events.waitUntil([](const auto& got) {
      return !got.empty() && describe(got.back()) == "taskStarted marker";
    }));
    Events out;
    for (const auto& event : events.events()) out.push_back(describe(event));
    EXPECT_EQ(out.back(), "taskStarted marker");
    out.pop_back();
    return out;
  }

  test::TempFolder folder;
  std::filesystem::path file = folder / "rollout.jsonl";
  test::RolloutEventCollector events;
};

TEST_F(RolloutTailWatcherTest, EmptyFileReplaysNothingAndTailsTheFirstLine) {
  append(file, "");
  auto watcher = startWatcher();
  append(file, settings("m"));
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"m"})"}));
}

TEST_F(RolloutTailWatcherTest, ReplayWindowIsScannedWholeUpToItsSize) {
  // The turn start is the window's first line: read when the file is exactly
  // the window, dropped (it may be cut) when the file is one byte longer.
  const std::string first = started("A");
  append(file, first + filler(RolloutTailWatcher::kReplayWindow - first.size()));
  ASSERT_EQ(std::filesystem::file_size(file), RolloutTailWatcher::kReplayWindow);
  {
    auto watcher = startWatcher();
    EXPECT_EQ(settle(), (Events{"taskStarted A"}));
  }

  test::RolloutEventCollector more;
  std::filesystem::remove(file);
  append(file, " " + first + filler(RolloutTailWatcher::kReplayWindow - first.size()));
  ASSERT_EQ(std::filesystem::file_size(file), RolloutTailWatcher::kReplayWindow + 1);
  auto watcher = startWatcherInto(more);
  append(file, completed("B"));
  ASSERT_TRUE(more.waitForCount(1));
  EXPECT_EQ(describe(more.events().at(0)), "taskComplete B completed");
}

TEST_F(RolloutTailWatcherTest, StartReplaysTheSettingsAndTheRunningTurn) {
  append(file, settings("old") + started("T0") + completed("T0") + settings("m") + started("A") + itemDone("i1") +
                   toolCall("c1") + completed("B"));
  auto watcher = startWatcher();
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"m"})", "taskStarted A",
                              R"(itemCompleted A @none-none {"id":"i1"})",
                              R"(itemStarted A @none {"command":"ls","id":"c1","status":"inProgress","type":"commandExecution"})",
                              "taskComplete B completed"}));
}

TEST_F(RolloutTailWatcherTest, FinishedFileReplaysOnlyItsLastSettings) {
  append(file, settings("old") + started("A") + settings("m") + itemDone("i1") + completed("A") +
                   record("event_msg", R"({"type":"token_count"})"));
  auto watcher = startWatcher();
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"m"})"}));
}

TEST_F(RolloutTailWatcherTest, LineWrittenInTwoPiecesIsHandledOnce) {
  append(file, "");
  auto watcher = startWatcher();
  const std::string line = started("A");
  append(file, settings("m") + line.substr(0, 20));
  ASSERT_TRUE(events.waitForCount(1));
  append(file, line.substr(20));
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"m"})", "taskStarted A"}));
}

TEST_F(RolloutTailWatcherTest, LineHalfWrittenAtStartIsHandledOnceComplete) {
  const std::string line = started("A");
  append(file, settings("m") + line.substr(0, 20));
  auto watcher = startWatcher();
  append(file, line.substr(20));
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"m"})", "taskStarted A"}));
}

TEST_F(RolloutTailWatcherTest, TruncatedFileIsReadAgainFromItsStart) {
  append(file, settings("m") + settings("n"));
  auto watcher = startWatcher();
  // A half line waits in the buffer when the file is cut short.
  append(file, started("A") + "{\"type\":\"event_");
  ASSERT_TRUE(events.waitForCount(2));
  replaceWith(file, started("B"));
  EXPECT_EQ(settle(), (Events{R"(settingsApplied {"model":"n"})", "taskStarted A", "taskStarted B"}));
}

// The start measures the file, then reads its end: lines appended in between
// are read once, by the tail, even when they belong to the turn the replay
// brings back.
TEST_F(RolloutTailWatcherTest, LinesAppendedDuringTheReplayComeOnce) {
  append(file, started("A"));
  RolloutTailWatcher::Seams seams;
  seams.afterReplayMeasured = [this] { append(file, itemDone("i1") + toolCall("c2") + completed("A")); };
  auto watcher = startWatcher(std::move(seams));
  EXPECT_EQ(settle(), (Events{"taskStarted A", R"(itemCompleted A @none-none {"id":"i1"})",
                              R"(itemStarted A @none {"command":"ls","id":"c2","status":"inProgress","type":"commandExecution"})",
                              "taskComplete A completed"}));
}

TEST_F(RolloutTailWatcherTest, StopTwiceClosesEverythingAndNothingFollows) {
  const int inotifyBefore = inotifyInstances();
  append(file, settings("m"));
  auto watcher = startWatcher();
  ASSERT_TRUE(events.waitForCount(1));
  EXPECT_EQ(descriptorsTo(file), 1);
  EXPECT_EQ(inotifyInstances(), inotifyBefore + 1);

  watcher->stop();
  watcher->stop();
  // A later start does nothing; its seam says the stops before it have run.
  std::promise<void> ran;
  RolloutTailWatcher::Seams seams;
  seams.afterStartSteps = [&ran] { ran.set_value(); };
  watcher->setSeams(std::move(seams));
  watcher->start();
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(descriptorsTo(file), 0);
  EXPECT_EQ(inotifyInstances(), inotifyBefore);

  append(file, started("A"));
  watcher.reset();  // joins the watcher's thread
  EXPECT_EQ(events.count(), 1u);
}

TEST_F(RolloutTailWatcherTest, StopBeforeStartLeavesItIdle) {
  const int inotifyBefore = inotifyInstances();
  append(file, settings("m"));
  auto watcher = std::make_unique<RolloutTailWatcher>("thread", file.string(), events.handler());
  watcher->stop();
  std::promise<void> ran;
  RolloutTailWatcher::Seams seams;
  seams.afterStartSteps = [&ran] { ran.set_value(); };
  watcher->setSeams(std::move(seams));
  watcher->start();
  ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(descriptorsTo(file), 0);
  EXPECT_EQ(inotifyInstances(), inotifyBefore);
  append(file, started("A"));
  watcher.reset();
  EXPECT_EQ(events.count(), 0u);
}

TEST_F(RolloutTailWatcherTest, DestroyingAStartedWatcherClosesItsDescriptors) {
  const int inotifyBefore = inotifyInstances();
  append(file, settings("m"));
  auto watcher = startWatcher();
  EXPECT_EQ(descriptorsTo(file), 1);
  watcher.reset();
  EXPECT_EQ(descriptorsTo(file), 0);
  EXPECT_EQ(inotifyInstances(), inotifyBefore);
}

TEST_F(RolloutTailWatcherTest, NoFileOrAFifoLeavesItIdleWithoutBlocking) {
  for (const bool fifo : {false, true}) {
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    }
    auto watcher = startWatcher();  // returns: the start did not block
    EXPECT_EQ(descriptorsTo(file), 0) << fifo;
    watcher.reset();
    EXPECT_EQ(events.count(), 0u) << fifo;
  }
}

}  // namespace
}  // namespace hx
