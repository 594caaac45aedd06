#include "tools/terminal/frame_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "core/base/bytes.h"

namespace hx::terminal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The codec's own tests check these bytes; here they only feed the reader.
Bytes header(char type, std::uint32_t length) {
  const auto bytes = frameHeader(static_cast<std::uint8_t>(type), length);
  return Bytes(bytes.begin(), bytes.end());
}

Bytes concat(Bytes a, ByteView b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Reads frames from a socket fed by `writer`.
class FrameStream : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends_), 0); }
  void TearDown() override {
    if (writer_.joinable()) writer_.join();
    close(ends_[0]);
    if (ends_[1] >= 0) close(ends_[1]);
  }

  // Sends `stream` one byte per write, so the reader sees every kind of
  // partial read, then ends the stream.
  void feed(Bytes stream) {
    writer_ = std::thread([this, stream = std::move(stream)] {
      for (std::uint8_t byte : stream)
        if (write(ends_[1], &byte, 1) != 1) break;
      close(ends_[1]);
      ends_[1] = -1;
    });
  }

  FrameRead read() { return readFrame(ends_[0], type_, payload_, length_); }
  std::string payload() const { return std::string(payload_.begin(), payload_.begin() + length_); }

  int ends_[2] = {-1, -1};
  std::thread writer_;
  std::uint8_t type_ = 0;
  std::uint32_t length_ = 0;
  std::array<std::uint8_t, maxFramePayload> payload_{};
};

TEST_F(FrameStream, ReadsConsecutiveFramesThenTheEnd) {
  feed(
      concat(concat(makeFrame(FrameType::output, "hello"), makeFrame(FrameType::inputAcknowledged)),
             makeFrame(FrameType::exit, "bye")));
  ASSERT_EQ(read(), FrameRead::frame);
  EXPECT_EQ(type_, 'D');
  EXPECT_EQ(payload(), "hello");
  ASSERT_EQ(read(), FrameRead::frame);
  EXPECT_EQ(type_, 'K');
  EXPECT_EQ(length_, 0u);
  ASSERT_EQ(read(), FrameRead::frame);
  EXPECT_EQ(payload(), "bye");
  EXPECT_EQ(read(), FrameRead::endOfStream);
}

TEST_F(FrameStream, LargestPayloadIsReadWhole) {
  feed(makeFrame(FrameType::output, Bytes(maxFramePayload, 'q')));
  ASSERT_EQ(read(), FrameRead::frame);
  EXPECT_EQ(length_, maxFramePayload);
  EXPECT_EQ(payload(), std::string(maxFramePayload, 'q'));
}

TEST_F(FrameStream, HeaderAnnouncingTooMuchIsAProtocolError) {
  feed(header('D', maxFramePayload + 1));
  EXPECT_EQ(read(), FrameRead::protocolError);
}

TEST_F(FrameStream, EndInsideAFrameDeliversNothing) {
  feed(concat(header('D', 10), bytesOf("abc")));
  type_ = 0;
  EXPECT_EQ(read(), FrameRead::endOfStream);
  EXPECT_EQ(type_, 0);
}

TEST_F(FrameStream, EndInsideAHeaderDeliversNothing) {
  feed({'D', 0, 0});
  EXPECT_EQ(read(), FrameRead::endOfStream);
}

TEST_F(FrameStream, StopFlagEndsBeforeReading) {
  const volatile std::sig_atomic_t stop = 1;
  feed(makeFrame(FrameType::output, "hello"));
  EXPECT_EQ(readFrame(ends_[0], type_, payload_, length_, &stop), FrameRead::endOfStream);
  EXPECT_FALSE(sendFrame(ends_[0], 'A', nullptr, 0, &stop));
}

TEST_F(FrameStream, SentFrameMatchesBuiltFrame) {
  ASSERT_TRUE(sendFrame(ends_[1], 'D', "hi", 2));
  ASSERT_TRUE(sendFrame(ends_[1], 'K', nullptr, 0));
  Bytes received(12);
  ASSERT_TRUE(readAll(ends_[0], received));
  EXPECT_EQ(received,
            concat(makeFrame(FrameType::output, "hi"), makeFrame(FrameType::inputAcknowledged)));
}

}  // namespace
}  // namespace hx::terminal
