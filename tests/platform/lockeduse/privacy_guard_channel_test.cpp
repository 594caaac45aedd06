#include "platform/lockeduse/privacy_guard_channel.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "platform/runtime/manual_event_loop.h"

namespace hx::lockeduse {
namespace {

// A pipe large enough to take what a test writes at once.
struct WidePipe {
  Pipe pipe = makePipe();
  WidePipe() { fcntl(pipe.write.get(), F_SETPIPE_SZ, 1 << 20); }
  void write(const std::string& text) { ASSERT_FALSE(writeAll(pipe.write.get(), bytesOf(text))); }
  // Bytes written that the reader has not taken yet.
  int unread() const {
    int n = 0;
    ioctl(pipe.write.get(), FIONREAD, &n);
    return n;
  }
};

const std::string readyLine = R"({"event":"ready","windows":[5]})";

class ReportReading : public ::testing::Test {
 protected:
  ReportReading()
      : reader(
            loop, std::move(wide.pipe.read), [this](PrivacyGuardReport r) { reports.push_back(std::move(r)); },
            [this](GuardLineReader::End e) { end = e; }) {}

  ManualEventLoop loop;
  WidePipe wide;
  std::vector<PrivacyGuardReport> reports;
  std::optional<GuardLineReader::End> end;
  PrivacyGuardReportReader reader;
};

TEST_F(ReportReading, LinesInOneReadOrSplitOverTwoAndBadLinesDropped) {
  wide.write(readyLine + "\n" + R"({"event":"alive","windows":[]})" + "\n" + R"({"event":"alive"})" + "\nnot json\n" +
             R"({"event":"failed",)");
  ASSERT_TRUE(loop.runUntil([&] { return reports.size() == 2; }));
  loop.runUntilIdle();
  EXPECT_EQ(reports[0].event, PrivacyGuardReport::Event::ready);
  EXPECT_EQ(reports[0].windows, (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(reports[1].event, PrivacyGuardReport::Event::alive);
  EXPECT_EQ(reports.size(), 2u);

  wide.write(R"("windows":[],"reason":"r"})" "\n");
  ASSERT_TRUE(loop.runUntil([&] { return reports.size() == 3; }));
  EXPECT_EQ(reports[2].reason, "r");
  EXPECT_FALSE(end);
  wide.pipe.write.reset();
  ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, GuardLineReader::End::endOfFile);
}

TEST_F(ReportReading, AnUnfinishedLineOfTheLimitWaitsAndOneMoreByteEndsReading) {
  wide.write(readyLine + "\n" + std::string(PrivacyGuardLineBuffer::maxPendingBytes, ' '));
  ASSERT_TRUE(loop.runUntil([&] { return reports.size() == 1; }));
  // Every byte is read, and the reader still waits for the line feed.
  ASSERT_TRUE(loop.runUntil([&] { return wide.unread() == 0; }));
  loop.runUntilIdle();
  EXPECT_FALSE(end);
  wide.write(" ");
  ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, GuardLineReader::End::overLimit);
  EXPECT_EQ(reports.size(), 1u);
}

class GuardInput : public ::testing::Test {
 protected:
  GuardInput()
      : reader(
            loop, std::move(wide.pipe.read), [this](PrivacyGuardConfiguration c) { configuration = c; },
            [this](PrivacyGuardCommand c) { commands.push_back(c.action); },
            [this](PrivacyGuardInputReader::End e) { end = e; }) {}

  static std::string configurationLine() {
    const PrivacyGuardConfiguration c{UnlockBinding{}, 77, 9223372036854775807};
    return dumpJson(c.toJson()) + "\n";
  }
  // A valid command padded with white space to exactly `size` bytes.
  static std::string commandOf(std::size_t size) {
    std::string line = R"({"action":"heartbeat")";
    line.append(size - line.size() - 1, ' ');
    return line + "}";
  }

  ManualEventLoop loop;
  WidePipe wide;
  std::optional<PrivacyGuardConfiguration> configuration;
  std::vector<PrivacyGuardCommand::Action> commands;
  std::optional<PrivacyGuardInputReader::End> end;
  PrivacyGuardInputReader reader;
};

TEST_F(GuardInput, ACommandOfTheLimitIsReadAndOneByteMoreEndsReading) {
  wide.write(configurationLine() + commandOf(PrivacyGuardLineBuffer::maxCommandBytes) + "\n");
  ASSERT_TRUE(loop.runUntil([&] { return commands.size() == 1; }));
  ASSERT_TRUE(configuration);
  EXPECT_EQ(configuration->eventMarker, 9223372036854775807);
  EXPECT_EQ(configuration->hostPID, 77);
  wide.write(R"({"action":"unlock"})" "\n" + commandOf(PrivacyGuardLineBuffer::maxCommandBytes + 1) + "\n" +
             R"({"action":"stop"})" "\n");
  ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PrivacyGuardInputReader::End::hostGone);
  EXPECT_EQ(commands, (std::vector{PrivacyGuardCommand::Action::heartbeat, PrivacyGuardCommand::Action::unlock}));
}

TEST_F(GuardInput, AnOverlongCommandEndsReadingBeforeItsLineFeed) {
  wide.write(configurationLine() + std::string(PrivacyGuardLineBuffer::maxCommandBytes + 1, ' '));
  ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PrivacyGuardInputReader::End::hostGone);
}

TEST_F(GuardInput, AnUnreadableCommandOrTheEndOfInputMeansTheHostIsGone) {
  wide.write(configurationLine() + R"({"action":"dance"})" "\n");
  ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); }));
  EXPECT_EQ(*end, PrivacyGuardInputReader::End::hostGone);
}

TEST(GuardInputStart, AMissingOrBadConfigurationEndsWithoutOne) {
  const std::string starts[] = {"", "{\"hostPID\":1}\n", std::string(PrivacyGuardLineBuffer::maxPendingBytes + 1, ' ')};
  for (const auto& start : starts) {
    ManualEventLoop loop;
    WidePipe wide;
    std::optional<PrivacyGuardInputReader::End> end;
    bool configured = false;
    PrivacyGuardInputReader reader(
        loop, std::move(wide.pipe.read), [&](PrivacyGuardConfiguration) { configured = true; },
        [](PrivacyGuardCommand) {}, [&](PrivacyGuardInputReader::End e) { end = e; });
    wide.write(start);
    wide.pipe.write.reset();
    ASSERT_TRUE(loop.runUntil([&] { return end.has_value(); })) << start.size();
    EXPECT_EQ(*end, PrivacyGuardInputReader::End::noConfiguration) << start.size();
    EXPECT_FALSE(configured);
  }
}

}  // namespace
}  // namespace hx::lockeduse
