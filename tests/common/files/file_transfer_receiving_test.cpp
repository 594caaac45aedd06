// The receiving half of the file engine, fed frame by frame over the
// in-memory WebRTC engine; staging and writing are real, on a test folder.

#include <gtest/gtest.h>

#include "common/files/file_transfer_engine.h"
#include "core/protocol/connection_fault.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Control = FileChannelControl;

FileChannelFrame control(Control c) { return FileChannelFrame::Control{std::move(c)}; }
FileChannelFrame chunk(const Uuid& id, std::size_t size) {
  return FileChannelFrame::Chunk{id, Bytes(size, 0x41)};
}

class FileTransferReceivingTest : public ::testing::Test {
 protected:
  EventLoop loop;
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  TempFolder temp;
  fs::path staging = temp / "staging";
  std::unique_ptr<FileTransferEngine> engine = std::make_unique<FileTransferEngine>(
      loop, factory, Uuid::random(), false, std::span<const RelayICE>{},
      FileTransferEngine::Options{.stagingRoot = staging});
  std::shared_ptr<FakeDataChannel> channel;
  std::vector<FileTransferRecord> records;
  Uuid id = Uuid::random();

  void SetUp() override {
    engine->onRecord = [this](const FileTransferRecord& r) { records.push_back(r); };
    channel = factory->connections.back()->openChannelFromPeer("hx-files-v1");
    ASSERT_TRUE(runUntil(loop, [&] { return engine->isOpen(); }));
  }
  void deliver(const std::vector<FileChannelFrame>& frames) {
    for (const auto& frame : frames) channel->receive(FileChannelWire::encode(frame));
  }
  std::vector<Control::Receipt> receipts() const {
    std::vector<Control::Receipt> found;
    for (const auto& sent : channel->sent) {
      const FileChannelFrame frame = FileChannelWire::decode(sent.data);
      if (const auto* c = std::get_if<FileChannelFrame::Control>(&frame.value)) {
        if (const auto* r = std::get_if<Control::Receipt>(&c->control.value)) found.push_back(*r);
      }
    }
    return found;
  }
  bool receiptsReach(std::size_t count) {
    return runUntil(
        loop, [&] { return receipts().size() >= count; }, 10);
  }
  bool stagingCleared() {
    return runUntil(
        loop, [&] { return !fs::exists(staging) || fs::is_empty(staging); }, 10);
  }
  Control::Start start(std::int64_t total) {
    return {.id = id, .names = {"a.txt"}, .total = total};
  }
};

TEST_F(FileTransferReceivingTest, ProtocolFaultsEndTheTransferWithTheirReceipt) {
  const std::string invalid = ConnectionFault::invalidMessage().what();
  struct Case {
    std::string name;
    std::vector<FileChannelFrame> frames;
    Control::Receipt last;
    bool failedRecord;
  };
  const std::vector<Case> cases = {
      {"checkpoint out of order",
       {control(start(10)), control(Control::File{id, "a.txt", 10}), chunk(id, 10),
        control(Control::Checkpoint{id, 2})},
       {id, 2, false, std::nullopt, "Chunk mismatch"},
       false},
      {"finish before the file is complete",
       {control(start(10)), control(Control::File{id, "a.txt", 10}), chunk(id, 5),
        control(Control::Checkpoint{id, 1}), control(Control::Finish{id, 2})},
       {id, 2, false, std::nullopt, invalid},
       true},
      {"finish with another serial",
       {control(start(10)), control(Control::File{id, "a.txt", 10}), chunk(id, 10),
        control(Control::Finish{id, 3})},
       {id, 3, false, std::nullopt, invalid},
       true},
      {"chunk beyond the announced size",
       {control(start(4)), control(Control::File{id, "a.txt", 4}), chunk(id, 10)},
       {id, 0, false, std::nullopt, invalid},
       true},
      {"an unusable name",
       {control(start(4)), control(Control::File{id, "../a", 4})},
       {id, 0, false, std::nullopt, invalid},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel->sent.clear();
    records.clear();
    deliver(c.frames);
    ASSERT_TRUE(runUntil(loop, [&] {
      const auto found = receipts();
      return !found.empty() && !found.back().ok;
    }));
    EXPECT_EQ(receipts().back(), c.last);
    // Anything more of that transfer is ignored: the next answer is the one
    // to a refused start that follows it.
    const std::size_t answered = receipts().size();
    const Uuid marker = Uuid::random();
    deliver({chunk(id, 1), control(Control::Checkpoint{id, 9}), control(Control::Finish{id, 9}),
             control(Control::Start{.id = marker})});
    ASSERT_TRUE(receiptsReach(answered + 1));
    EXPECT_EQ(receipts().size(), answered + 1);
    EXPECT_EQ(receipts().back().id, marker);
    EXPECT_TRUE(stagingCleared());
    EXPECT_FALSE(engine->hasActiveTransfers());
    const bool failed = !records.empty() &&
                        std::holds_alternative<FileTransferRecord::Failed>(records.back().phase);
    EXPECT_EQ(failed, c.failedRecord);
  }
}

TEST_F(FileTransferReceivingTest, ASecondStartReplacesTheFirstAndFinishesWithoutAnInstaller) {
  deliver({control(start(10)), control(Control::File{id, "a.txt", 10}), chunk(id, 4)});
  ASSERT_TRUE(runUntil(loop, [&] { return records.size() >= 2; }));  // start, progress
  deliver({control(start(3)), control(Control::File{id, "a.txt", 3}), chunk(id, 3),
           control(Control::Checkpoint{id, 1}), control(Control::Finish{id, 2})});
  ASSERT_TRUE(receiptsReach(2));

  const auto found = receipts();
  EXPECT_EQ(found[0], (Control::Receipt{id, 1, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(found[1], (Control::Receipt{id, 2, true, std::vector<std::string>{}, std::nullopt}));
  EXPECT_EQ(records.back().phase, FileTransferRecord::Phase(FileTransferRecord::Completed{}));
  EXPECT_EQ(records.back().bytes, 3);
  EXPECT_TRUE(stagingCleared());
}

}  // namespace
}  // namespace hx::test
