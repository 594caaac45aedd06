// The sending half of the file engine over the in-memory WebRTC engine: the
// test plays the receiver, answering checkpoints with receipts. Time is
// virtual: the engine's pauses and receipt waits end only when a test moves
// the clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "common/files/file_transfer_engine.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Control = FileChannelControl;

class FileTransferSendingTest : public ::testing::Test {
 protected:
  ManualEventLoop loop;
  std::shared_ptr<FakePeerConnectionFactory> factory =
      std::make_shared<FakePeerConnectionFactory>(loop);
  TempFolder temp;
  std::unique_ptr<FileTransferEngine> engine = std::make_unique<FileTransferEngine>(
      loop, factory, Uuid::random(), true, std::span<const RelayICE>{});
  std::shared_ptr<FakeDataChannel> channel;
  std::vector<FileTransferRecord> records;
  Uuid id = Uuid::random();
  bool done = false;
  std::string error;

  void SetUp() override {
    engine->onRecord = [this](const FileTransferRecord& r) { records.push_back(r); };
    channel = factory->connections.back()->channel("hx-files-v1");
    channel->setState(webrtc::DataChannelState::open);
    ASSERT_TRUE(runUntil(loop, [&] { return engine->isOpen(); }));
  }
  fs::path file(const std::string& name, std::size_t size) {
    std::ofstream(temp / name, std::ios::binary) << std::string(size, 'x');
    return temp / name;
  }
  void send(std::vector<fs::path> files) {
    spawn(loop, "send", [this, files]() -> Task<void> {
      try {
        const FileTransferPurposeWire purpose;
        co_await engine->sendFiles(files, id, purpose);
      } catch (const std::exception& e) {
        error = e.what();
      }
      done = true;
    });
  }
  // Kinds of the frames sent so far: "chunk" or the control's case name.
  std::vector<std::string> kinds() const {
    std::vector<std::string> found;
    for (const auto& sent : channel->sent) {
      const FileChannelFrame frame = FileChannelWire::decode(sent.data);
      if (const auto* c = std::get_if<FileChannelFrame::Control>(&frame.value)) {
        const auto& value = c->control.value;
        found.emplace_back(Control::caseNames[value.index()]);
        if (const auto* p = std::get_if<Control::Checkpoint>(&value))
          found.back() += std::to_string(p->serial);
        if (const auto* p = std::get_if<Control::Finish>(&value))
          found.back() += std::to_string(p->serial);
      } else {
        found.emplace_back("chunk");
      }
    }
    return found;
  }
  bool sentFrame(const std::string& kind) const {
    const auto k = kinds();
    return std::find(k.begin(), k.end(), kind) != k.end();
  }
  std::size_t chunksSent() const {
    const auto k = kinds();
    return static_cast<std::size_t>(std::count(k.begin(), k.end(), "chunk"));
  }
  std::int64_t chunkBytesSent() const {
    std::int64_t bytes = 0;
    for (const auto& sent : channel->sent) {
      const FileChannelFrame frame = FileChannelWire::decode(sent.data);
      if (const auto* c = std::get_if<FileChannelFrame::Chunk>(&frame.value))
        bytes += static_cast<std::int64_t>(c->data.size());
    }
    return bytes;
  }
  std::optional<std::string> cancelReason() const {
    for (const auto& sent : channel->sent) {
      const FileChannelFrame frame = FileChannelWire::decode(sent.data);
      if (const auto* c = std::get_if<FileChannelFrame::Control>(&frame.value)) {
        if (const auto* cancel = std::get_if<Control::Cancel>(&c->control.value))
          return cancel->reason;
      }
    }
    return std::nullopt;
  }
  void answer(Control::Receipt receipt) {
    channel->receive(
        FileChannelWire::encode(FileChannelFrame::Control{Control(std::move(receipt))}));
  }
  // Confirms checkpoints 1..n as they come, the last one with saved paths.
  bool confirmUpTo(std::int64_t last) {
    for (std::int64_t serial = 1; serial <= last; ++serial) {
      if (!runUntil(
              loop,
              [&] {
                return sentFrame("checkpoint" + std::to_string(serial)) ||
                       sentFrame("finish" + std::to_string(serial));
              },
              10)) {
        return false;
      }
      answer({id, serial, true,
              serial == last ? std::optional(std::vector<std::string>{"/saved/a"}) : std::nullopt,
              std::nullopt});
    }
    return runUntil(
        loop, [&] { return done; }, 10);
  }
};

TEST_F(FileTransferSendingTest, ThreeSmallFilesGoAsOneBatchWithFourSerials) {
  send({file("a", 10), file("b", 10), file("c", 10)});
  ASSERT_TRUE(confirmUpTo(4));

  EXPECT_EQ(error, "");
  EXPECT_EQ(kinds(),
            (std::vector<std::string>{"start", "file", "chunk", "checkpoint1", "file", "chunk",
                                      "checkpoint2", "file", "chunk", "checkpoint3", "finish4"}));
  ASSERT_EQ(records.size(), 3u);  // start, progress at the end only, success
  EXPECT_EQ(records[1].bytes, 30);
  EXPECT_EQ(records[2].remoteSavedPaths, std::vector<std::string>{"/saved/a"});
  EXPECT_EQ(engine->activeOutboundCount(), 0);
}

TEST_F(FileTransferSendingTest, AFileOfOneWindowGetsTwoCheckpointsAndAnEmptyFileOne) {
  send({file("window", 393216), file("empty", 0)});
  ASSERT_TRUE(confirmUpTo(4));

  EXPECT_EQ(error, "");
  const auto k = kinds();
  EXPECT_EQ(std::count(k.begin(), k.end(), "chunk"), 16);
  EXPECT_EQ(
      std::vector<std::string>(k.end() - 5, k.end()),
      (std::vector<std::string>{"checkpoint1", "checkpoint2", "file", "checkpoint3", "finish4"}));
}

TEST_F(FileTransferSendingTest, ARefusingReceiptEndsTheRunAndIsEchoedAsTheCancel) {
  send({file("a", 10)});
  ASSERT_TRUE(runUntil(loop, [&] { return kinds().size() == 4; }));
  answer({id, 0, false, std::nullopt, "Disk full"});
  ASSERT_TRUE(runUntil(loop, [&] { return done; }));

  EXPECT_EQ(error, "Disk full");
  EXPECT_EQ(kinds().back(), "cancel");
  EXPECT_EQ(records.back().phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Disk full"}));
  EXPECT_EQ(engine->activeOutboundCount(), 0);
}

TEST_F(FileTransferSendingTest, NothingFollowsACheckpointUntilItsReceipt) {
  send({file("two-windows", 2 * 393216)});

  ASSERT_TRUE(runUntil(loop, [&] { return sentFrame("checkpoint1"); }));
  loop.advance(Seconds(30));
  EXPECT_EQ(chunksSent(), 16u);
  EXPECT_EQ(kinds().back(), "checkpoint1");

  ASSERT_TRUE(confirmUpTo(4));  // two window checkpoints, the file's end, the finish
  EXPECT_EQ(error, "");
  EXPECT_EQ(chunksSent(), 32u);
}

TEST_F(FileTransferSendingTest, SendingPausesWhileMoreThanHalfAMebibyteIsBuffered) {
  constexpr std::uint64_t limit = 524288;
  channel->holdSentBytes = true;
  // Another run's bytes still wait on the channel.
  channel->setBufferedAmount(limit - 100000);
  send({file("big", 1 << 20)});

  ASSERT_TRUE(runUntil(loop, [&] { return channel->bufferedAmount() > limit; }));
  const std::size_t atPause = channel->sent.size();
  // The chunk that crossed the limit was sent while the buffer was within it.
  EXPECT_LE(channel->bufferedAmount() - channel->sent.back().data.size(), limit);
  loop.advance(Seconds(1));  // the pause looks again every few milliseconds
  EXPECT_EQ(channel->sent.size(), atPause);

  // Draining to exactly the limit lets one more chunk through.
  channel->setBufferedAmount(limit);
  ASSERT_TRUE(runUntil(loop, [&] { return channel->sent.size() == atPause + 1; }));
  loop.advance(Seconds(1));
  EXPECT_EQ(channel->sent.size(), atPause + 1);

  channel->holdSentBytes = false;
  channel->setBufferedAmount(0);
  ASSERT_TRUE(confirmUpTo(4));
  EXPECT_EQ(error, "");
  EXPECT_EQ(chunkBytesSent(), 1 << 20);
}

TEST_F(FileTransferSendingTest, AReceiptThatNeverComesEndsTheRunAfterSixtySeconds) {
  send({file("a", 10)});
  ASSERT_TRUE(runUntil(loop, [&] { return sentFrame("checkpoint1"); }));

  // A receipt for an older serial wakes the wait but keeps its deadline.
  loop.advance(Seconds(30));
  answer({id, 0, true, std::nullopt, std::nullopt});
  loop.advance(Seconds(29.99));
  EXPECT_FALSE(done);
  loop.advance(Seconds(0.01));
  ASSERT_TRUE(runUntil(loop, [&] { return done; }));

  EXPECT_EQ(error, "Save timed out.");
  EXPECT_EQ(cancelReason(), "Save timed out.");
  EXPECT_EQ(records.back().phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{"Save timed out."}));
  EXPECT_EQ(engine->activeOutboundCount(), 0);
}

// A file changed after its transfer started: its size was taken at the
// start, and the bytes read no longer match it.
struct FileChange {
  const char* name;
  std::uintmax_t newSize;
  const char* error;
};

class FileTransferChangedFileTest : public FileTransferSendingTest,
                                    public ::testing::WithParamInterface<FileChange> {};

TEST_P(FileTransferChangedFileTest, EndsTheRunWithItsText) {
  constexpr std::int64_t size = 500000;  // more than one window
  const fs::path path = file("changing", size);
  engine->onRecord = [this, path](const FileTransferRecord& r) {
    if (records.empty()) fs::resize_file(path, GetParam().newSize);
    records.push_back(r);
  };
  send({path});
  // The first window's checkpoint is confirmed, if the run gets that far.
  ASSERT_TRUE(runUntil(loop, [&] { return done || sentFrame("checkpoint1"); }));
  if (!done) answer({id, 1, true, std::nullopt, std::nullopt});
  ASSERT_TRUE(runUntil(loop, [&] { return done; }));

  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(cancelReason(), GetParam().error);
  EXPECT_EQ(records.back().phase,
            FileTransferRecord::Phase(FileTransferRecord::Failed{GetParam().error}));
  EXPECT_LE(chunkBytesSent(), std::min<std::int64_t>(size, GetParam().newSize));
  EXPECT_EQ(engine->activeOutboundCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FileTransferChangedFileTest,
    ::testing::Values(FileChange{"Grown", 500000 + 1000, "File changed. Try again."},
                      FileChange{"GrownByOneByte", 500000 + 1, "File changed. Try again."},
                      FileChange{"Shrunk", 450000, "Couldn't read file. Try again."},
                      FileChange{"Emptied", 0, "Couldn't read file. Try again."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hx::test
