#include <gtest/gtest.h>

#include "core/base/random.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/host/clipboard/stream_session.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

// A sender whose peer is the test: it confirms each checkpoint and the
// finish while `confirm` holds, and can refuse the start.
class StreamSendingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = MacClipboardStream::create(loop, session, board, Folders{temp / "data", temp / "run", temp / "Downloads", temp / "Documents"});
    stream->progress = [this](const std::string& text) { progress.push_back(text); };
    stream->onSnapshot = [this](const MacStreamSnapshot& s) { snapshots.push_back(s); };
    session->peer = [this](const SessionMessage& message) {
      const auto& frame = std::get<SessionMessage::FileStream>(message.value);
      if (refuseStart && std::holds_alternative<ClipboardStreamFrame::Start>(frame.frame.value)) {
        stream->acceptReceipt(frame.stream, 0, false);
      }
      if (!confirm) return;
      if (const auto* c = std::get_if<ClipboardStreamFrame::Checkpoint>(&frame.frame.value)) {
        stream->acceptReceipt(frame.stream, c->serial, true);
      } else if (const auto* f = std::get_if<ClipboardStreamFrame::Finish>(&frame.frame.value)) {
        stream->acceptReceipt(frame.stream, f->serial, true);
      }
    };
  }

  fs::path file(const std::string& name, std::size_t size) { return test::randomFile(temp / "copied" / name, size); }
  std::shared_ptr<test::Sending> send(std::vector<fs::path> files, std::optional<Uuid> request = std::nullopt) {
    auto sending = test::startSending(loop, stream, std::move(files), request);
    loop.runUntilIdle();
    return sending;
  }
  Texts frames() const { return test::folded(session->frames); }
  Uuid transferID() const { return session->streamIDs.at(0); }

  ManualEventLoop loop;
  test::TempFolder temp;
  test::FakePasteboard board;
  std::shared_ptr<test::TestSession> session = std::make_shared<test::TestSession>(loop);
  std::shared_ptr<MacClipboardStream> stream;
  Texts progress;
  std::vector<MacStreamSnapshot> snapshots;
  bool confirm = true;
  bool refuseStart = false;
};

TEST_F(StreamSendingTest, TwoFilesGoOutInWindowsOfCheckpoints) {
  const auto sending = send({file("a.bin", 500000), file("b.bin", 10000)});

  ASSERT_TRUE(sending->succeeded()) << sending->error.value_or("still running");
  EXPECT_EQ(frames(), (Texts{"start a.bin,b.bin", "file a.bin 500000", "bytes 24576 x16", "checkpoint 1",
                             "bytes 24576 x4", "bytes 8480", "checkpoint 2", "file b.bin 10000", "bytes 10000",
                             "checkpoint 3", "finish 4"}));
  EXPECT_EQ(progress, (Texts{"Sending 1/2 \u00B7 393 KB", "Files delivered"}));

  // One snapshot at the start, one per 262,144 bytes, one at the last byte
  // and one for the success.
  std::vector<std::pair<std::int64_t, bool>> seen;
  for (const auto& s : snapshots) seen.emplace_back(s.bytes, s.finished);
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, bool>>{{0, false}, {270336, false}, {510000, false}, {510000, true}}));
  const MacStreamSnapshot expectedLast{transferID(), true, {"a.bin", "b.bin"}, 510000, 510000, true, std::nullopt};
  EXPECT_EQ(snapshots.back(), expectedLast);
  EXPECT_FALSE(stream->sending());
}

TEST_F(StreamSendingTest, CheckpointWindowEdges) {
  const struct {
    std::size_t size;
    Texts frames;
    Texts progress;
  } cases[] = {
      {0, {"start f", "file f 0", "checkpoint 1", "finish 2"}, {"Files delivered"}},
      {393215, {"start f", "file f 393215", "bytes 24576 x15", "bytes 24575", "checkpoint 1", "finish 2"}, {"Files delivered"}},
      {393216,
       {"start f", "file f 393216", "bytes 24576 x16", "checkpoint 1", "checkpoint 2", "finish 3"},
       {"Sending 1/1 \u00B7 393 KB", "Files delivered"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    session->frames.clear();
    progress.clear();
    const auto sending = send({file("f", c.size)});
    EXPECT_TRUE(sending->succeeded()) << sending->error.value_or("still running");
    EXPECT_EQ(frames(), c.frames);
    EXPECT_EQ(progress, c.progress);
  }
}

TEST_F(StreamSendingTest, ADownloadRequestIsAnsweredUnderItsOwnID) {
  const Uuid request = Uuid::random();
  const auto sending = send({file("a", 5)}, request);
  EXPECT_TRUE(sending->succeeded());
  EXPECT_EQ(session->frames.front(), "start a downloads");
  for (const Uuid& id : session->streamIDs) EXPECT_EQ(id, request);
}

TEST_F(StreamSendingTest, NothingIsSentForFilesThatCannotGo) {
  const fs::path fine = file("fine.txt", 3);
  const fs::path folder = temp / "copied" / "folder";
  fs::create_directories(folder);
  const fs::path link = temp / "copied" / "link";
  fs::create_symlink(fine, link);
  const fs::path colon = file("a:b.txt", 3);
  const fs::path control = file("line\nbreak", 3);
  const fs::path notUtf8 = file("caf\xE9.txt", 3);

  const struct {
    const char* name;
    std::vector<fs::path> files;
    std::string error;
  } cases[] = {
      {"no file", {}, "Choose 1\u201364 files."},
      {"65 files", std::vector<fs::path>(65, fine), "Choose 1\u201364 files."},
      {"a folder", {fine, folder}, "Choose files, not folders."},
      {"a link", {link}, "Choose files, not folders."},
      {"a colon", {fine, colon}, "Rename \"a:b.txt\" to send it: file names can't contain \":\"."},
      {"a line break", {control}, "Rename files whose names hold control characters or unreadable text to send them."},
      {"not UTF-8", {notUtf8}, "Rename files whose names hold control characters or unreadable text to send them."},
      {"missing", {temp / "gone"}, "cannot inspect " + (temp / "gone").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sending = send(c.files);
    EXPECT_TRUE(sending->ended);
    EXPECT_EQ(sending->error, c.error);
  }
  EXPECT_EQ(session->frames, Texts{});
  EXPECT_TRUE(snapshots.empty());
  EXPECT_FALSE(stream->sending());
}

TEST_F(StreamSendingTest, ASecondTransferWaitsForTheFirst) {
  confirm = false;
  const auto first = send({file("a", 500000)});
  const auto second = send({file("b", 1)});
  EXPECT_EQ(second->error, "Transfer in progress.");
  EXPECT_EQ(frames().back(), "checkpoint 1");

  confirm = true;
  stream->acceptReceipt(transferID(), 1, true);
  loop.runUntilIdle();
  EXPECT_TRUE(first->succeeded());
}

TEST_F(StreamSendingTest, ReceiptsThatDoNotAnswerTheCheckpointChangeNothing) {
  stream->acceptReceipt(Uuid::random(), 1, true);  // while nothing runs
  confirm = false;
  const auto sending = send({file("a", 500000)});
  const Uuid id = transferID();

  stream->acceptReceipt(Uuid::random(), 1, true);   // another transfer's
  stream->acceptReceipt(Uuid::random(), 0, false);  // another transfer's refusal
  stream->acceptReceipt(id, 7, true);               // a serial not asked for
  loop.runUntilIdle();
  EXPECT_FALSE(sending->ended);
  EXPECT_EQ(frames().back(), "checkpoint 1");

  confirm = true;
  stream->acceptReceipt(id, 1, true);
  loop.runUntilIdle();
  EXPECT_TRUE(sending->succeeded());
}

TEST_F(StreamSendingTest, ARefusedStartFailsAtTheFirstCheckpoint) {
  refuseStart = true;
  confirm = false;  // a receiver that refused ignores the rest
  const auto sending = send({file("a", 500000)});

  EXPECT_EQ(sending->error, "Transfer canceled.");
  EXPECT_EQ(frames(), (Texts{"start a", "file a 500000", "bytes 24576 x16", "checkpoint 1", "cancel"}));
  const MacStreamSnapshot expectedLast{transferID(), true, {"a"}, 393216, 500000, false, "Transfer canceled."};
  EXPECT_EQ(snapshots.back(), expectedLast);
  EXPECT_FALSE(stream->sending());
}

TEST_F(StreamSendingTest, AnUnconfirmedCheckpointFailsAfterSixtySeconds) {
  confirm = false;
  const auto sending = send({file("a", 10)});
  loop.advance(Seconds(59.999));
  EXPECT_FALSE(sending->ended);

  loop.advance(Seconds(0.001));
  EXPECT_EQ(sending->error, "Transfer not confirmed. Copy again.");
  EXPECT_EQ(frames(), (Texts{"start a", "file a 10", "bytes 10", "checkpoint 1", "cancel"}));
}

TEST_F(StreamSendingTest, AFileThatChangesWhileItIsSentFails) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
    std::string error;
    Texts framesAfterCheckpoint;
  } cases[] = {
      {"shrinks", [](const fs::path& p) { fs::resize_file(p, 400000); }, "File incomplete. Copy again.",
       {"bytes 6784", "cancel"}},
      {"grows", [](const fs::path& p) { fs::resize_file(p, 501000); }, "File changed. Copy again.",
       {"bytes 24576 x4", "cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->frames.clear();
    session->streamIDs.clear();
    confirm = false;
    const fs::path path = file(c.name, 500000);
    const auto sending = send({path});
    ASSERT_EQ(session->frames.back(), "checkpoint 1");
    const std::size_t before = session->frames.size();

    c.change(path);
    stream->acceptReceipt(transferID(), 1, true);
    loop.runUntilIdle();
    EXPECT_EQ(sending->error, c.error);
    EXPECT_EQ(test::folded(Texts(session->frames.begin() + static_cast<std::ptrdiff_t>(before), session->frames.end())),
              c.framesAfterCheckpoint);
    EXPECT_FALSE(stream->sending());
  }
}

TEST_F(StreamSendingTest, CuttingTheStreamOffEndsTheTransferWithoutAnotherFrame) {
  // Detaching wakes the waiting sender at once; a session that simply goes
  // away is noticed at the sender's next step, here the receipt deadline.
  const struct {
    const char* name;
    std::function<void()> cut;
    Seconds wait;
    bool cancelled;
    std::string error;
  } cases[] = {
      {"detach", [this] { stream->detach(); }, Seconds(0), true, "Cancelled."},
      {"session gone", [this] { session.reset(); }, Seconds(60), false,
       "Transfer not confirmed. Copy again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = std::make_shared<test::TestSession>(loop);
    SetUp();
    confirm = false;
    const auto sending = send({file("a", 500000)});
    const std::size_t sent = session->frames.size();

    c.cut();
    loop.advance(c.wait);
    EXPECT_TRUE(sending->ended);
    EXPECT_EQ(sending->cancelled, c.cancelled);
    EXPECT_EQ(sending->error, c.error);
    if (session) {
      EXPECT_EQ(session->frames.size(), sent);  // not even a cancel
    }
    EXPECT_FALSE(stream->sending());
  }
}

}  // namespace
}  // namespace hx
