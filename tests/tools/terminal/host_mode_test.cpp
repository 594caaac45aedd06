// The helper in host mode with the real login shell on a real pseudo-terminal.
// Every wait ends on output of a command the test typed, never on a delay.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "tests/tools/terminal/helper_process.h"

namespace hx::test {
namespace {

using terminal::FrameType;
using namespace std::chrono_literals;

bool exitedNormally(const std::optional<int>& status) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

int count(const std::vector<Frame>& frames, char type) {
  return static_cast<int>(
      std::count_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.type == type; }));
}

// The end sequence: the shell is hung up and reaped, one empty exit frame is
// the last thing written, and the helper exits 0.
void expectEndSequence(HostSession& session, pid_t shell) {
  const std::vector<Frame> frames = session.framesToEnd();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, 'X');
  EXPECT_EQ(frames.back().payload, "");
  EXPECT_EQ(count(frames, 'X'), 1);
  EXPECT_TRUE(exitedNormally(session.process().wait()));
  EXPECT_TRUE(processGone(shell));
}

TEST(TerminalHostMode, ResizeFrameSetsTheShellsSize) {
  HostSession session;
  session.startShell();
  EXPECT_NE(session.run("stty size; " + markerCommand("first"), marker("first")).find("24 80"),
            std::string::npos);

  sendFrame(session.input(), FrameType::resize, "120 40");
  const std::string output =
      session.run("stty size; " + markerCommand("resized"), marker("resized"));
  EXPECT_NE(output.find("40 120\r\n"), std::string::npos) << testing::PrintToString(output);
}

TEST(TerminalHostMode, EveryInputFrameIsAcknowledgedOnce) {
  HostSession session;
  session.startShell();
  // One command typed in pieces, an empty frame among them.
  for (std::string_view keys : {"printf 'HXMA", "", "RK-%s\\n' ", "typed", "\r"})
    session.type(keys);
  session.run(":", marker("typed"));
  // Every acknowledgement precedes the output its input caused.
  EXPECT_EQ(session.inputAcknowledgements(), session.inputFramesSent());
}

TEST(TerminalHostMode, OutputPausesUntilAcknowledged) {
  HostSession session;
  session.startShell();
  // Once the first marker arrives the shell keeps printing far more than the
  // terminal holds, so there is always output waiting.
  session.type(markerCommand("flowing") + "; seq 1 200000; " + markerCommand("flooded") + "\r");
  std::optional<Frame> frame;
  while (session.output().find(marker("flowing")) == std::string::npos) {
    frame = session.next(shellTimeout);
    ASSERT_TRUE(frame);
    if (frame->type == 'D') {
      if (session.output().find(marker("flowing")) != std::string::npos) break;
      sendFrame(session.input(), FrameType::outputAcknowledged);
    }
  }

  // Unacknowledged: input is still taken and acknowledged, no output follows.
  for (int i = 0; i < 3; ++i) {
    sendFrame(session.input(), FrameType::input);
    frame = session.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->type, 'K');
  }
  EXPECT_FALSE(session.next(300ms)) << "output went on without an acknowledgement";

  sendFrame(session.input(), FrameType::outputAcknowledged);
  frame = session.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 'D');
  sendFrame(session.input(), FrameType::outputAcknowledged);
  const std::string output = session.run("", marker("flooded"));
  EXPECT_NE(output.find("\r\n200000\r\n"), std::string::npos);
}

// The shell prints more than one read of the terminal takes and leaves
// while the viewer has not yet acknowledged the frame in flight: what it left
// in the terminal still comes before the end. With `heldStill` the helper is
// stopped until both the hang-up and the acknowledgement wait for it, so it
// sees them in one wake-up, as a loaded machine makes it.
void expectLastOutputBeforeTheEnd(bool heldStill) {
  HostSession session;
  const pid_t shell = session.startShell();
  session.type("printf '%*s' 6000 '' | tr ' ' x; " + markerCommand("last") + "; exit\r");
  auto frame = session.next(shellTimeout);
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->type, 'D');
  bool helperStopped = false;
  if (heldStill) {
    ASSERT_EQ(kill(session.process().pid(), SIGSTOP), 0);
    helperStopped = true;
  }
  const auto deadline = Clock::now() + shellTimeout;
  while (!processGone(shell) && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(processGone(shell));

  std::vector<Frame> frames;
  do {
    sendFrame(session.input(), FrameType::outputAcknowledged);
    if (helperStopped) {
      ASSERT_EQ(kill(session.process().pid(), SIGCONT), 0);
      helperStopped = false;
    }
    frame = session.next();
    if (frame) frames.push_back(*frame);
  } while (frame && frame->type == 'D');
  EXPECT_NE(session.output().find(std::string(6000, 'x') + marker("last")), std::string::npos)
      << testing::PrintToString(session.output());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 'X');
  EXPECT_EQ(frame->payload, "");
  EXPECT_FALSE(session.next());
  EXPECT_TRUE(exitedNormally(session.process().wait()));
}

TEST(TerminalHostMode, ShellThatExitsEndsTheSessionAfterItsLastOutput) {
  for (bool heldStill : {false, true}) {
    SCOPED_TRACE(heldStill ? "helper held still while the shell exits" : "helper running");
    expectLastOutputBeforeTheEnd(heldStill);
  }
}

std::vector<std::uint8_t> frameBytes(FrameType type, std::string_view payload) {
  return terminal::makeFrame(type, payload);
}

// Frames that break the shell end's rules, and the end of its input: each
// ends the session through the end sequence.
struct Ending {
  const char* name;
  std::vector<std::uint8_t> bytes;  // written once the shell is up
  bool closeInput = false;          // then the end of the helper's input
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class TerminalHostModeEnding : public testing::TestWithParam<Ending> {};

TEST_P(TerminalHostModeEnding, RunsTheEndSequence) {
  HostSession session;
  const pid_t shell = session.startShell();
  if (!GetParam().bytes.empty()) writeAllOrThrow(session.input(), GetParam().bytes);
  if (GetParam().closeInput) session.closeInput();
  expectEndSequence(session, shell);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, TerminalHostModeEnding,
    testing::Values(
        Ending{"InputOf1025Bytes", frameBytes(FrameType::input, std::string(1025, 'a'))},
        Ending{"AcknowledgementWithPayload", frameBytes(FrameType::outputAcknowledged, "x")},
        Ending{"ResizeTo0Columns", frameBytes(FrameType::resize, "0 40")},
        Ending{"ResizeTo1001Columns", frameBytes(FrameType::resize, "1001 40")},
        Ending{"ResizeTo0Rows", frameBytes(FrameType::resize, "120 0")},
        Ending{"ResizeOf64Bytes", frameBytes(FrameType::resize, "120 40" + std::string(58, ' '))},
        Ending{"HeaderAnnouncing16385Bytes", {'I', 0x00, 0x00, 0x40, 0x01}},
        Ending{"FrameOfTheShellEnd", frameBytes(FrameType::output, "x")},
        Ending{"OpenFrame", frameBytes(FrameType::open, "")},
        Ending{"InputCutOffByTheEnd", {'I', 0, 0, 0, 10, 'a', 'b'}, true},
        Ending{"InputClosed", {}, true}),
    [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

TEST(TerminalHostMode, StopSignalEndsWithoutExitFrame) {
  HostSession session;
  const pid_t shell = session.startShell();
  // A job in the foreground has a group of its own; it must go too.
  session.run("sh -c 'printf \"HXJOB=%s\\n\" $$; printf \"HXMARK-%s\\n\" job; exec sleep 1000'",
              marker("job"));
  std::smatch match;
  const std::string output = session.output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("HXJOB=([0-9]+)")));
  const pid_t job = static_cast<pid_t>(std::stol(match[1]));

  ASSERT_EQ(kill(session.process().pid(), SIGTERM), 0);
  EXPECT_EQ(count(session.framesToEnd(), 'X'), 0);
  EXPECT_TRUE(exitedNormally(session.process().wait()));
  EXPECT_TRUE(processGone(shell));
  EXPECT_TRUE(processGone(job));
}

TEST(TerminalHostMode, ShellIgnoringHangUpIsKilled) {
  HostSession session;
  const pid_t shell = session.startShell();
  session.run("trap '' HUP; " + markerCommand("deaf") + "; exec sleep 1000", marker("deaf"));

  const auto start = Clock::now();
  session.closeInput();
  while (!processGone(shell) && Clock::now() - start < exitTimeout)
    std::this_thread::sleep_for(5ms);
  EXPECT_LT(Clock::now() - start, 1s);
  expectEndSequence(session, shell);
}

}  // namespace
}  // namespace hx::test
