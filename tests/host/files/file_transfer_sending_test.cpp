// The sending half of the file engine over the in-memory WebRTC engine: the
// test plays the receiver, answering checkpoints with receipts.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "host/files/file_transfer_engine.h"
#include "tests/support/fake_webrtc_engine.h"
#include "tests/support/temp_folder.h"
#include "tests/support/webrtc_peer_call.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Control = FileChannelControl;

class FileTransferSendingTest : public ::testing::Test {
 protected:
  EventLoop loop;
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
                const auto k = kinds();
                return !k.empty() && (k.back() == "checkpoint" + std::to_string(serial) ||
                                      k.back() == "finish" + std::to_string(serial));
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

}  // namespace
}  // namespace hx::test
