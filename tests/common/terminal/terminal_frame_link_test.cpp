// The frame link over a socket pair: whole frames whatever the reads cut,
// the payload limit, writes that never block the loop, and callbacks that
// drop the link.
#include "common/terminal/terminal_frame_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/protocol/terminal_frame.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx {
namespace {

using terminal::FrameType;

Bytes joinedFrames(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void writeOrFail(int fd, ByteView bytes) { ASSERT_FALSE(writeAll(fd, bytes)); }

class FrameLink : public testing::Test {
 protected:
  void SetUp() override {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    peer_ = UniqueFd(ends[0]);
    link_ = std::make_unique<TerminalFrameLink>(
        loop_, UniqueFd(ends[1]),
        TerminalFrameLink::Callbacks{
            .onFrame = [this](Bytes frame) { frames_.push_back(std::move(frame)); },
            .onEnd = [this] { ++ends_; },
            .onWriteFailed = [this] { ++writeFailures_; },
        });
  }

  ManualEventLoop loop_;
  UniqueFd peer_;
  std::unique_ptr<TerminalFrameLink> link_;
  std::vector<Bytes> frames_;
  int ends_ = 0;
  int writeFailures_ = 0;
};

TEST_F(FrameLink, DeliversWholeFramesInOrderHoweverTheBytesArrive) {
  const std::vector<Bytes> sent = {terminal::makeFrame(FrameType::output, "abc"),
                                   terminal::makeFrame(FrameType::inputAcknowledged),
                                   terminal::makeFrame(FrameType::output, std::string(16384, 'z')),
                                   terminal::makeFrame(FrameType::exit, "bye")};
  const Bytes stream = joinedFrames(sent);
  // Pieces of the stream as they reach the link between two turns of the loop.
  for (const std::size_t piece :
       {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{4099}}) {
    SCOPED_TRACE(piece);
    frames_.clear();
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      writeOrFail(peer_.get(), ByteView(stream).subspan(at, std::min(piece, stream.size() - at)));
      loop_.runUntilIdle();
    }
    ASSERT_TRUE(loop_.runUntil([&] { return frames_.size() == sent.size(); }));
    EXPECT_EQ(frames_, sent);
    EXPECT_EQ(ends_, 0);
  }
}

TEST_F(FrameLink, EndsAtTheEndOfTheStreamOrAnOversizedHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool hangUp;
    std::size_t frames;
  };
  const Bytes largest = terminal::makeFrame(FrameType::output, std::string(16384, 'x'));
  const Case cases[] = {
      {"header announcing 16385 bytes", {'D', 0x00, 0x00, 0x40, 0x01}, false, 0},
      {"cut inside the payload", {'D', 0, 0, 0, 10, 'a', 'b'}, true, 0},
      {"cut inside the header", {'D', 0, 0}, true, 0},
      {"whole frames, then the end", joinedFrames({largest, largest}), true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    frames_.clear();
    ends_ = 0;
    writeOrFail(peer_.get(), c.bytes);
    if (c.hangUp) peer_.reset();
    ASSERT_TRUE(loop_.runUntil([&] { return ends_ == 1; }));
    EXPECT_EQ(frames_.size(), c.frames);
    for (const auto& frame : frames_) EXPECT_EQ(frame, largest);
    // Nothing more is read once it has ended.
    if (peer_) writeOrFail(peer_.get(), terminal::makeFrame(FrameType::inputAcknowledged));
    loop_.runUntilIdle();
    EXPECT_EQ(frames_.size(), c.frames);
    EXPECT_EQ(ends_, 1);
  }
}

TEST_F(FrameLink, QueuesWritesInOrderWhileThePeerIsNotReading) {
  // Far more than the socket buffers hold: write() must return at once and
  // the rest go out as the peer reads.
  std::vector<Bytes> sent;
  for (int i = 0; i < 300; ++i)
    sent.push_back(terminal::makeFrame(FrameType::input,
                                       std::string(1000 + i, static_cast<char>('a' + i % 26))));
  for (const auto& frame : sent) link_->write(frame);
  const Bytes expected = joinedFrames(sent);

  Bytes received;
  std::atomic<std::size_t> receivedSize{0};
  std::thread reader([&] {
    std::uint8_t chunk[8192];
    while (received.size() < expected.size()) {
      const ssize_t count = ::read(peer_.get(), chunk, sizeof chunk);
      if (count <= 0) break;
      received.insert(received.end(), chunk, chunk + count);
      receivedSize = received.size();
    }
  });
  EXPECT_TRUE(loop_.runUntil([&] { return receivedSize.load() >= expected.size(); }));
  reader.join();
  EXPECT_EQ(received, expected);
  EXPECT_EQ(writeFailures_, 0);
}

TEST_F(FrameLink, AWriteToAPeerThatHasGoneFailsOnceFromTheLoop) {
  peer_.reset();
  link_->write(terminal::makeFrame(FrameType::output, "lost"));
  EXPECT_EQ(writeFailures_, 0) << "reported from inside write()";
  loop_.runUntilIdle();
  EXPECT_EQ(writeFailures_, 1);
  link_->write(terminal::makeFrame(FrameType::output, "also lost"));
  loop_.runUntilIdle();
  EXPECT_EQ(writeFailures_, 1);
}

TEST_F(FrameLink, ACallbackMayDropTheLink) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  peer_ = UniqueFd(ends[0]);
  link_ = std::make_unique<TerminalFrameLink>(loop_, UniqueFd(ends[1]),
                                              TerminalFrameLink::Callbacks{
                                                  .onFrame =
                                                      [this](Bytes frame) {
                                                        frames_.push_back(std::move(frame));
                                                        link_.reset();
                                                      },
                                                  .onEnd = [this] { ++ends_; },
                                              });
  // Two frames in one read: the second is never handed over.
  writeOrFail(peer_.get(), joinedFrames({terminal::makeFrame(FrameType::output, "one"),
                                   terminal::makeFrame(FrameType::output, "two")}));
  ASSERT_TRUE(loop_.runUntil([&] { return !link_; }));
  loop_.runUntilIdle();
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(ends_, 0);
}

}  // namespace
}  // namespace hx
