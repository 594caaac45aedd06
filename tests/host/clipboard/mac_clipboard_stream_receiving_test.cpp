#include <gtest/gtest.h>

#include <limits>

#include "core/base/random.h"
#include "host/clipboard/clipboard_bridge.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/host/clipboard/stream_session.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Frame = ClipboardStreamFrame;
using Texts = std::vector<std::string>;
using Paths = std::vector<fs::path>;
using Receipt = SessionMessage::FileReceipt;

// A receiver whose peer is the test, feeding frames by hand.
class StreamReceivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stream = MacClipboardStream::create(loop, session, board, Folders{temp / "data", temp / "run", downloads(), temp / "Documents"});
    stream->progress = [this](const std::string& text) { progress.push_back(text); };
    stream->onSnapshot = [this](const MacStreamSnapshot& s) { snapshots.push_back(s); };
    stream->failed = [this](const Uuid& failedID) { failures.push_back(failedID); };
  }

  fs::path downloads() const { return temp / "Downloads"; }
  fs::path clipboardRoot() const { return ClipboardBridge::stagingRoot(temp / "run"); }
  fs::path downloadsRoot() const { return downloads() / MacClipboardStream::incomingFolderName; }

  // Hands one frame of the transfer to the stream; gives what it threw.
  std::string feed(const Frame& frame, const Uuid& transfer) {
    try {
      stream->receive(transfer, frame);
    } catch (const std::exception& error) {
      return error.what();
    }
    return {};
  }
  std::string feed(const Frame& frame) { return feed(frame, id); }
  // `file` and the bytes of `data` in chunks.
  void feedFile(const std::string& name, const Bytes& data) {
    EXPECT_EQ(feed(Frame::File{name, data.size()}), "");
    for (std::size_t at = 0; at < data.size(); at += MacClipboardStream::chunkSize) {
      const std::size_t end = std::min(data.size(), at + MacClipboardStream::chunkSize);
      EXPECT_EQ(feed(Frame::Bytes{Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(end))}),
                "");
    }
  }
  std::vector<Receipt> receipts() const { return session->receipts; }
  static Receipt confirmed(const Uuid& transfer, std::int64_t serial) { return {transfer, serial, true}; }
  static Receipt refused(const Uuid& transfer) { return {transfer, 0, false}; }

  ManualEventLoop loop;
  test::TempFolder temp;
  test::FakePasteboard board;
  std::shared_ptr<test::TestSession> session = std::make_shared<test::TestSession>(loop);
  std::shared_ptr<MacClipboardStream> stream;
  Uuid id = Uuid::random();
  Texts progress;
  std::vector<MacStreamSnapshot> snapshots;
  std::vector<Uuid> failures;
};

TEST_F(StreamReceivingTest, TwoFilesOfOneNameLandInTheirOwnFoldersOnTheClipboard) {
  const Bytes one = randomBytes(30000);
  const Bytes two = randomBytes(5);
  ASSERT_EQ(feed(Frame::Start{{"a.txt", "a.txt"}, false}), "");
  feedFile("a.txt", one);
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  feedFile("a.txt", two);
  EXPECT_EQ(feed(Frame::Checkpoint{2}), "");
  EXPECT_EQ(feed(Frame::Finish{3}), "");

  const Texts staging = test::entriesOf(clipboardRoot());
  ASSERT_EQ(staging.size(), 1u);
  const fs::path folder = clipboardRoot() / staging[0];
  EXPECT_EQ(board.files(), (Paths{folder / "0" / "a.txt", folder / "1" / "a.txt"}));
  EXPECT_EQ(test::readFile(board.files()[0]), one);
  EXPECT_EQ(test::readFile(board.files()[1]), two);
  EXPECT_EQ(receipts(), (std::vector<Receipt>{confirmed(id, 1), confirmed(id, 2), confirmed(id, 3)}));
  EXPECT_EQ(progress, (Texts{"Receiving\u2026", "Ready to paste"}));
  const MacStreamSnapshot expectedLast{id, false, {"a.txt", "a.txt"}, 30005, 30005, true, std::nullopt};
  EXPECT_EQ(snapshots.back(), expectedLast);
  EXPECT_FALSE(stream->receiving());
  EXPECT_TRUE(failures.empty());
}

TEST_F(StreamReceivingTest, DownloadsNeverReplaceAFile) {
  test::writeFile(downloads() / "report.pdf", "first");
  test::writeFile(downloads() / "report (2).pdf", "second");
  test::writeFile(downloads() / "notes", "old notes");
  std::vector<std::pair<Uuid, Paths>> saved;
  stream->acceptDownloads = [](const Uuid&, const Texts&) { return true; };
  stream->downloaded = [&](const Uuid& transfer, const Paths& files) { saved.emplace_back(transfer, files); };

  ASSERT_EQ(feed(Frame::Start{{"report.pdf", "notes"}, true}), "");
  feedFile("report.pdf", {'n', 'e', 'w'});
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  feedFile("notes", {'n'});
  EXPECT_EQ(feed(Frame::Checkpoint{2}), "");
  EXPECT_EQ(feed(Frame::Finish{3}), "");

  const Paths expected = {downloads() / "report (3).pdf", downloads() / "notes (2)"};
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0], std::make_pair(id, expected));
  EXPECT_EQ(test::readFile(expected[0]), (Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(test::readFile(downloads() / "report.pdf"), (Bytes{'f', 'i', 'r', 's', 't'}));
  EXPECT_EQ(test::readFile(downloads() / "notes"), Bytes(std::string_view("old notes").begin(), std::string_view("old notes").end()));
  EXPECT_EQ(test::entriesOf(downloadsRoot()), Texts{});  // the staging folder went
  EXPECT_EQ(progress.back(), "Saved to Downloads");
  EXPECT_TRUE(board.files().empty());
}

TEST_F(StreamReceivingTest, ACopyHereDuringTheTransferWins) {
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  feedFile("a", {1, 2, 3});
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  board.copyText("copied meanwhile");

  EXPECT_EQ(feed(Frame::Finish{2}), "Clipboard changed. Copy again.");
  EXPECT_EQ(receipts(), (std::vector<Receipt>{confirmed(id, 1), refused(id)}));
  EXPECT_EQ(board.text(), "copied meanwhile");
  EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
  EXPECT_EQ(failures, std::vector<Uuid>{id});
  EXPECT_EQ(snapshots.back().message, "Clipboard changed. Copy again.");
}

TEST_F(StreamReceivingTest, AClipboardThatRefusesTheFilesFailsTheTransfer) {
  board.refuseWrites = true;
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  feedFile("a", {1});
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  EXPECT_EQ(feed(Frame::Finish{2}), "Couldn't copy files.");
  EXPECT_EQ(receipts().back(), refused(id));
  EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
}

TEST_F(StreamReceivingTest, ASecondStartIsRefusedAndTheFirstGoesOn) {
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  const Uuid other = Uuid::random();
  EXPECT_EQ(feed(Frame::Start{{"b"}, false}, other), "");
  EXPECT_EQ(feed(Frame::Start{{"c"}, false}), "");  // even under the running id
  EXPECT_EQ(receipts(), (std::vector<Receipt>{refused(other), refused(id)}));

  feedFile("a", {7});
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  EXPECT_EQ(feed(Frame::Finish{2}), "");
  ASSERT_EQ(board.files().size(), 1u);
  EXPECT_EQ(board.files()[0].filename(), "a");
}

TEST_F(StreamReceivingTest, FramesOutOfOrderFailTheTransferAndRemoveItsFiles) {
  const std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
  const struct {
    const char* name;
    std::vector<Frame> frames;  // after start(a, b) and `file a 3`, bytes of 3
  } cases[] = {
      {"checkpoint 2 when 1 is due", {Frame::Checkpoint{2}}},
      {"a file other than the next", {Frame::Checkpoint{1}, Frame::File{"c", 1}}},
      {"the next name twice", {Frame::Checkpoint{1}, Frame::File{"b", 0}, Frame::File{"b", 0}}},
      {"more bytes than announced", {Frame::Bytes{{1}}}},
      {"the finish before every file", {Frame::Checkpoint{1}, Frame::Finish{2}}},
      {"a size beyond a signed count", {Frame::Checkpoint{1}, Frame::File{"b", largest + 1}}},
      {"sizes adding up beyond it", {Frame::Checkpoint{1}, Frame::File{"b", largest - 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id = Uuid::random();
    session->receipts.clear();
    failures.clear();
    ASSERT_EQ(feed(Frame::Start{{"a", "b"}, false}), "");
    feedFile("a", {1, 2, 3});
    std::string error;
    for (const Frame& frame : c.frames) {
      if (error.empty()) error = feed(frame);
    }
    EXPECT_EQ(error, "Invalid message.");
    EXPECT_EQ(receipts().back(), refused(id));
    EXPECT_EQ(failures, std::vector<Uuid>{id});
    EXPECT_EQ(snapshots.back().message, "Invalid message.");
    EXPECT_FALSE(stream->receiving());
    EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
  }
}

TEST_F(StreamReceivingTest, AChunkLargerThanTheLargestPieceFails) {
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  EXPECT_EQ(feed(Frame::File{"a", 100000}), "");
  EXPECT_EQ(feed(Frame::Bytes{Bytes(MacClipboardStream::chunkSize + 1, 0)}), "Invalid message.");
  EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
}

TEST_F(StreamReceivingTest, FramesOfNoRunningTransferAreIgnored) {
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  const Uuid other = Uuid::random();
  EXPECT_EQ(feed(Frame::File{"x", 1}, other), "");
  EXPECT_EQ(feed(Frame::Checkpoint{5}, other), "");
  EXPECT_EQ(feed(Frame::Cancel{}, other), "");
  feedFile("a", {1});
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  EXPECT_EQ(feed(Frame::Finish{2}), "");

  const std::size_t answered = receipts().size();
  EXPECT_EQ(feed(Frame::Bytes{{1}}), "");
  EXPECT_EQ(feed(Frame::Checkpoint{3}), "");
  EXPECT_EQ(feed(Frame::Finish{3}), "");
  EXPECT_EQ(receipts().size(), answered);
  EXPECT_TRUE(failures.empty());
}

TEST_F(StreamReceivingTest, ACancelDropsTheFilesWithoutAnAnswer) {
  ASSERT_EQ(feed(Frame::Start{{"a", "b"}, false}), "");
  feedFile("a", randomBytes(1000));
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  EXPECT_EQ(feed(Frame::File{"b", 10}), "");
  EXPECT_EQ(feed(Frame::Cancel{}), "");

  EXPECT_EQ(receipts(), std::vector<Receipt>{confirmed(id, 1)});
  EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
  EXPECT_EQ(progress.back(), "Transfer canceled");
  EXPECT_EQ(snapshots.back().message, "Transfer canceled");
  EXPECT_EQ(failures, std::vector<Uuid>{id});
  EXPECT_FALSE(stream->receiving());
}

TEST_F(StreamReceivingTest, StartsThatAreRefusedChangeNothing) {
  const struct {
    const char* name;
    Frame::Start start;
    std::function<bool(const Uuid&, const Texts&)> acceptDownloads;
  } cases[] = {
      {"65 names", {Texts(65, "a"), false}, nullptr},
      {"no name", {{}, false}, nullptr},
      {"a slash", {{"a/b"}, false}, nullptr},
      {"a colon", {{"a:b"}, false}, nullptr},
      {"downloads nobody accepts", {{"a"}, true}, nullptr},
      {"downloads refused", {{"a"}, true}, [](const Uuid&, const Texts&) { return false; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->receipts.clear();
    stream->acceptDownloads = c.acceptDownloads;
    EXPECT_EQ(feed(c.start), "");
    EXPECT_EQ(receipts(), std::vector<Receipt>{refused(id)});
    EXPECT_FALSE(stream->receiving());
  }
  EXPECT_FALSE(fs::exists(clipboardRoot()));
  EXPECT_FALSE(fs::exists(downloadsRoot()));
  EXPECT_TRUE(progress.empty());
  EXPECT_TRUE(failures.empty());

  stream->acceptClipboardFiles = false;
  EXPECT_EQ(feed(Frame::Start{{"a"}, false}), "");
  EXPECT_EQ(receipts().back(), refused(id));
  EXPECT_EQ(progress, Texts{"Use Send files to transfer"});
}

TEST_F(StreamReceivingTest, ATransferWithoutProgressIsDroppedAfterTwoMinutes) {
  // Only `start`, `file` and checkpoints count as signs of life; bytes do not.
  const struct {
    const char* name;
    bool checkpointHalfWay;
    Seconds alive;  // from the `file` frame
  } cases[] = {
      {"bytes only", false, Seconds(120)},
      {"a checkpoint after 100 s", true, Seconds(220)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    id = Uuid::random();
    session->receipts.clear();
    progress.clear();
    ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
    EXPECT_EQ(feed(Frame::File{"a", 100000}), "");
    const MonotonicTime fileTime = loop.now();
    loop.advance(Seconds(100));
    EXPECT_EQ(feed(Frame::Bytes{Bytes(24576, 1)}), "");
    if (c.checkpointHalfWay) {
      EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
    }
    loop.advanceTo(fileTime + std::chrono::duration_cast<std::chrono::nanoseconds>(c.alive) - std::chrono::milliseconds(1));
    EXPECT_TRUE(stream->receiving());

    loop.advance(Seconds(0.001));
    EXPECT_FALSE(stream->receiving());
    EXPECT_EQ(receipts().back(), refused(id));
    EXPECT_EQ(progress.back(), "Transfer interrupted");
    EXPECT_EQ(snapshots.back().message, "Transfer interrupted");
    EXPECT_EQ(failures.back(), id);
    EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});
  }
}

TEST_F(StreamReceivingTest, DetachingDropsTheTransferAndSilencesTheStream) {
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  feedFile("a", randomBytes(100));
  stream->detach();
  EXPECT_EQ(failures, std::vector<Uuid>{id});
  EXPECT_FALSE(stream->receiving());
  EXPECT_EQ(test::filesUnder(clipboardRoot()), Paths{});

  EXPECT_EQ(feed(Frame::Start{{"b"}, false}, Uuid::random()), "");
  EXPECT_EQ(feed(Frame::Checkpoint{1}), "");
  loop.advance(Seconds(300));
  EXPECT_TRUE(receipts().empty());  // nothing reaches a session that is gone
}

TEST_F(StreamReceivingTest, OldStagingFoldersGoWhenATransferStarts) {
  for (const fs::path& root : {clipboardRoot(), downloadsRoot()}) {
    fs::create_directories(root / "old");
    fs::create_directories(root / "young");
    ASSERT_TRUE(test::setChangeTime(root / "old", loop.wallNow() - std::chrono::seconds(86401)));
    ASSERT_TRUE(test::setChangeTime(root / "young", loop.wallNow() - std::chrono::seconds(86399)));
  }
  stream->acceptDownloads = [](const Uuid&, const Texts&) { return true; };
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  ASSERT_EQ(feed(Frame::Start{{"a"}, true}, Uuid::random()), "");  // refused: one at a time
  EXPECT_EQ(test::entriesOf(clipboardRoot()).size(), 2u);           // "young" and the new transfer's
  EXPECT_FALSE(fs::exists(clipboardRoot() / "old"));
  EXPECT_TRUE(fs::exists(downloadsRoot() / "old"));

  EXPECT_EQ(feed(Frame::Cancel{}), "");
  ASSERT_EQ(feed(Frame::Start{{"a"}, true}), "");
  EXPECT_FALSE(fs::exists(downloadsRoot() / "old"));
  EXPECT_TRUE(fs::exists(downloadsRoot() / "young"));
}

TEST_F(StreamReceivingTest, StagingFoldersOfEarlierVersionsArePrunedAndGoOnceEmpty) {
  EXPECT_EQ(clipboardRoot(), temp / "run" / "HalvixClipboard");
  EXPECT_EQ(downloadsRoot(), downloads() / ".Halvix-Incoming");
  // The clipboard's former folder holds only stale entries, the downloads'
  // one a young entry too.
  const fs::path formerClipboard = temp / "run" / "TessaryClipboard";
  const fs::path formerDownloads = downloads() / ".Tessary-Incoming";
  for (const fs::path& root : {formerClipboard, formerDownloads}) {
    fs::create_directories(root / "old" / "inside");
    ASSERT_TRUE(test::setChangeTime(root / "old", loop.wallNow() - std::chrono::seconds(86401)));
  }
  fs::create_directories(formerDownloads / "young");
  ASSERT_TRUE(
      test::setChangeTime(formerDownloads / "young", loop.wallNow() - std::chrono::seconds(86399)));

  stream->acceptDownloads = [](const Uuid&, const Texts&) { return true; };
  ASSERT_EQ(feed(Frame::Start{{"a"}, false}), "");
  EXPECT_FALSE(fs::exists(formerClipboard));
  EXPECT_TRUE(fs::exists(formerDownloads / "old"));

  EXPECT_EQ(feed(Frame::Cancel{}), "");
  ASSERT_EQ(feed(Frame::Start{{"a"}, true}), "");
  EXPECT_EQ(test::entriesOf(formerDownloads), Texts{"young"});
}

}  // namespace
}  // namespace hx
