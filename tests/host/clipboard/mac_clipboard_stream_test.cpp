// Two clipboard file streams joined by one session, each end with its own
// folders and clipboard, in virtual time.

#include "host/clipboard/mac_clipboard_stream.h"

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "host/clipboard/clipboard_bridge.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/host/clipboard/stream_session.h"
#include "tests/support/fake_pasteboard.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;
using Paths = std::vector<fs::path>;

// One side of the session.
struct StreamEnd {
  StreamEnd(EventLoop& loop, const fs::path& home)
      : home(home),
        session(std::make_shared<test::TestSession>(loop)),
        stream(MacClipboardStream::create(loop, session, board, Folders{home / "data", home / "run", home / "Downloads", home / "Documents"})) {
    stream->progress = [this](const std::string& text) { progress.push_back(text); };
  }

  fs::path downloads() const { return home / "Downloads"; }
  fs::path clipboardRoot() const { return ClipboardBridge::stagingRoot(home / "run"); }
  fs::path home;
  test::FakePasteboard board;
  std::shared_ptr<test::TestSession> session;
  std::shared_ptr<MacClipboardStream> stream;
  Texts progress;
  Texts statusTexts;  // errors the host model would show the peer
};

// Every file one side holds in its staging folders and Downloads.
Paths receivedFiles(const StreamEnd& end) {
  Paths all = test::filesUnder(end.home / "run");
  for (const auto& f : test::filesUnder(end.downloads())) all.push_back(f);
  return all;
}

// What the protocol sends for files of these sizes, folded.
Texts expectedFrames(const Texts& names, const std::vector<std::size_t>& sizes, bool downloads) {
  std::string start = "start ";
  for (std::size_t i = 0; i < names.size(); ++i) start += (i ? "," : "") + names[i];
  Texts frames = {downloads ? start + " downloads" : start};
  std::int64_t serial = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    frames.push_back("file " + names[i] + " " + std::to_string(sizes[i]));
    std::size_t window = 0;
    for (std::size_t left = sizes[i]; left > 0;) {
      const std::size_t piece = std::min<std::size_t>(left, 24576);
      frames.push_back("bytes " + std::to_string(piece));
      left -= piece;
      window += piece;
      if (window >= 393216) {
        frames.push_back("checkpoint " + std::to_string(++serial));
        window = 0;
      }
    }
    frames.push_back("checkpoint " + std::to_string(++serial));
  }
  frames.push_back("finish " + std::to_string(++serial));
  return test::folded(frames);
}

class JoinedStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { join(); }

  // Joins a fresh pair of ends: what one sends arrives at the other on the loop.
  void join() {
    host = std::make_unique<StreamEnd>(loop, temp / ("host" + std::to_string(++pairs)));
    peer = std::make_unique<StreamEnd>(loop, temp / ("peer" + std::to_string(pairs)));
    host->session->peer = [end = peer.get()](const SessionMessage& m) { test::deliverTo(*end->stream, m, end->statusTexts); };
    peer->session->peer = [end = host.get()](const SessionMessage& m) { test::deliverTo(*end->stream, m, end->statusTexts); };
  }

  fs::path file(const std::string& name, std::size_t size) { return test::randomFile(temp / "copied" / name, size); }
  std::shared_ptr<test::Sending> send(Paths files, std::optional<Uuid> request = std::nullopt) {
    auto sending = test::startSending(loop, host->stream, std::move(files), request);
    loop.runUntilIdle();
    return sending;
  }

  ManualEventLoop loop;
  test::TempFolder temp;
  int pairs = 0;
  std::unique_ptr<StreamEnd> host;
  std::unique_ptr<StreamEnd> peer;
};

TEST_F(JoinedStreamsTest, SixtyFourFilesOf32MiBArriveByteIdentical) {
  // Sizes around every edge of the protocol, the last filling up to 32 MiB.
  std::vector<std::size_t> sizes = {0, 1, 24575, 24576, 24577, 393215, 393216, 393217, 786432};
  while (sizes.size() < 63) sizes.push_back(sizes.size() * 104729 % 600000);
  std::size_t sum = 0;
  for (const std::size_t s : sizes) sum += s;
  sizes.push_back(32 * 1024 * 1024 - sum);
  Texts names;
  Paths originals;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    names.push_back("file " + std::to_string(i) + (i % 5 == 0 ? " \xC3\xBC" : "") + ".bin");
    originals.push_back(file(names.back(), sizes[i]));
  }

  for (const bool downloads : {false, true}) {
    SCOPED_TRACE(downloads ? "downloads" : "clipboard");
    join();
    Paths saved;
    peer->stream->acceptDownloads = [](const Uuid&, const Texts&) { return true; };
    peer->stream->downloaded = [&](const Uuid&, const Paths& files) { saved = files; };
    const auto sending = send(originals, downloads ? std::optional(Uuid::random()) : std::nullopt);

    ASSERT_TRUE(sending->succeeded()) << sending->error.value_or("still running");
    EXPECT_EQ(test::folded(host->session->frames), expectedFrames(names, sizes, downloads));
    const Paths& delivered = downloads ? saved : peer->board.files();
    ASSERT_EQ(delivered.size(), originals.size());
    for (std::size_t i = 0; i < originals.size(); ++i) {
      EXPECT_EQ(delivered[i].filename(), names[i]);
      EXPECT_TRUE(test::readFile(delivered[i]) == test::readFile(originals[i])) << names[i];
    }
    EXPECT_EQ(receivedFiles(*peer).size(), originals.size());  // nothing else left behind
    EXPECT_EQ(host->progress.back(), "Files delivered");
    EXPECT_EQ(peer->progress.back(), downloads ? "Saved to Downloads" : "Ready to paste");
    EXPECT_TRUE(peer->statusTexts.empty());
  }
}

TEST_F(JoinedStreamsTest, ALostConnectionTimesOutOnBothSidesAndLeavesNoFile) {
  // The peer's receipts never arrive; everything the host sends does, up to
  // its first checkpoint, and then the line is cut both ways.
  peer->session->connected = false;
  const auto sending = send({file("a", 500000)});
  ASSERT_EQ(host->session->frames.back(), "checkpoint 1");
  ASSERT_TRUE(peer->stream->receiving());
  host->session->connected = false;
  const MonotonicTime checkpointTime = loop.now();

  loop.advanceTo(checkpointTime + std::chrono::seconds(60) - std::chrono::milliseconds(1));
  EXPECT_FALSE(sending->ended);
  loop.advance(Seconds(0.001));
  EXPECT_EQ(sending->error, "Transfer not confirmed. Copy again.");
  EXPECT_TRUE(peer->stream->receiving());  // the host's cancel got lost

  loop.advanceTo(checkpointTime + std::chrono::seconds(120) - std::chrono::milliseconds(1));
  EXPECT_TRUE(peer->stream->receiving());
  loop.advance(Seconds(0.001));
  EXPECT_FALSE(peer->stream->receiving());
  EXPECT_EQ(peer->progress.back(), "Transfer interrupted");
  EXPECT_EQ(receivedFiles(*peer), Paths{});
}

TEST_F(JoinedStreamsTest, TheSenderGivingUpLeavesNoFileOnTheReceiver) {
  // The peer's first receipt is held back, so the file can shrink while the
  // host waits for it.
  const fs::path path = file("a", 500000);
  peer->session->connected = false;
  const auto sending = send({path});
  ASSERT_EQ(host->session->frames.back(), "checkpoint 1");
  fs::resize_file(path, 400000);
  peer->session->connected = true;
  host->stream->acceptReceipt(host->session->streamIDs.front(), 1, true);
  loop.runUntilIdle();

  EXPECT_EQ(sending->error, "File incomplete. Copy again.");
  EXPECT_EQ(host->session->frames.back(), "cancel");
  EXPECT_FALSE(peer->stream->receiving());
  EXPECT_EQ(peer->progress.back(), "Transfer canceled");
  EXPECT_TRUE(peer->statusTexts.empty());  // a cancel is no error
  EXPECT_EQ(receivedFiles(*peer), Paths{});
}

TEST_F(JoinedStreamsTest, TheReceiverGivingUpLeavesNoFileAndStopsTheSender) {
  const struct {
    const char* name;
    std::function<void(StreamEnd&)> trouble;  // on the peer, once its transfer started
    std::string peerError;
  } cases[] = {
      // Something is copied on the peer: its finish is refused.
      {"clipboard changed", [](StreamEnd& p) { p.board.copyText("meanwhile"); }, "Clipboard changed. Copy again."},
      // The peer's staging folder vanishes: the first file is refused.
      {"staging lost", [](StreamEnd& p) { fs::remove_all(p.clipboardRoot()); }, "cannot create"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    join();
    peer->stream->progress = [&, end = peer.get()](const std::string& text) {
      end->progress.push_back(text);
      if (text == "Receiving\u2026") c.trouble(*end);
    };
    const auto sending = send({file("a", 1000), file("b", 1000)});

    EXPECT_EQ(sending->error, "Transfer canceled.");
    EXPECT_EQ(host->session->frames.back(), "cancel");
    EXPECT_FALSE(peer->stream->receiving());
    ASSERT_EQ(peer->statusTexts.size(), 1u);
    EXPECT_EQ(peer->statusTexts[0].rfind(c.peerError, 0), 0u) << peer->statusTexts[0];
    EXPECT_EQ(receivedFiles(*peer), Paths{});
  }
}

TEST_F(JoinedStreamsTest, ANameTakenInDownloadsGetsTheNextNumber) {
  test::writeFile(peer->downloads() / "report.pdf", "the peer's own");
  Paths saved;
  peer->stream->acceptDownloads = [](const Uuid&, const Texts&) { return true; };
  peer->stream->downloaded = [&](const Uuid&, const Paths& files) { saved = files; };
  const fs::path sent = file("report.pdf", 2000);

  const auto sending = send({sent}, Uuid::random());
  ASSERT_TRUE(sending->succeeded()) << sending->error.value_or("still running");
  EXPECT_EQ(saved, Paths{peer->downloads() / "report (2).pdf"});
  EXPECT_EQ(test::readFile(saved.at(0)), test::readFile(sent));
  const std::string own = "the peer's own";
  EXPECT_EQ(test::readFile(peer->downloads() / "report.pdf"), Bytes(own.begin(), own.end()));
}

}  // namespace
}  // namespace hx
