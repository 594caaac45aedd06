// The remote terminal with the real helper and the user's real login shell:
// as the shell host for a device, and end to end from a viewer window in a
// private tmux server through the shell host and back. Every wait ends on a
// marker the shell prints, never on a delay.
#include <gtest/gtest.h>

#include "common/terminal/remote_terminal.h"
#include "tests/common/terminal/terminal_peers.h"
#include "tests/support/temp_folder.h"

namespace hx::test {
namespace {

using terminal::FrameType;
namespace fs = std::filesystem;

const std::string refusalPayload = "\r\nTerminal unavailable.\r\n";

class LoginShell : public testing::Test {
 protected:
  ManualEventLoop loop_;
  RemoteTerminal terminal_{loop_, RemoteTerminal::Options{.helper = terminalHelper()}};
};

TEST_F(LoginShell, RunsTheShellUntilTheDeviceClosesIt) {
  ASSERT_TRUE(terminal_.isAvailable());
  DeviceEnd device(loop_, terminal_);
  device.send(FrameType::open);
  const pid_t helper = terminal_.helperProcessId();
  const pid_t shell = device.shellProcessId();
  ASSERT_GT(shell, 0);
  // Each input frame, an empty one too, gets exactly one acknowledgement.
  EXPECT_EQ(device.count('K'), 1u) << "one line typed";
  device.type("");
  EXPECT_EQ(device.count('K'), 2u);

  // A second open, even with the same id, is refused; the shell goes on.
  std::vector<Bytes> answers;
  terminal_.handle(device.id(), frameOf(FrameType::open), true,
                   [&](const Uuid&, const Bytes& frame) { answers.push_back(frame); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], frameOf(FrameType::exit, refusalPayload));
  EXPECT_TRUE(device.run(markerCommand("after"), marker("after")));

  device.send(FrameType::close);
  EXPECT_EQ(device.frames().back(), (SeenFrame{device.id(), 'X', ""}));
  EXPECT_FALSE(terminal_.id());
  EXPECT_TRUE(loop_.runUntil([&] { return reaped(helper) && reaped(shell); }, kAnswerLimit))
      << "helper " << helper << " or shell " << shell << " left behind";
  EXPECT_EQ(device.count('X'), 1u);
}

TEST_F(LoginShell, ShellThatExitsEndsTheTerminalWithTwoExitFrames) {
  DeviceEnd device(loop_, terminal_);
  device.send(FrameType::open);
  const pid_t helper = terminal_.helperProcessId();
  const pid_t shell = device.shellProcessId();
  ASSERT_GT(shell, 0);
  device.send(FrameType::input, "exit\r");
  ASSERT_TRUE(loop_.runUntil([&] { return !terminal_.id(); }, kShellLimit));
  // The helper's own X frame, then the host's.
  ASSERT_GE(device.frames().size(), 2u);
  const auto& frames = device.frames();
  EXPECT_EQ(frames[frames.size() - 2], (SeenFrame{device.id(), 'X', ""}));
  EXPECT_EQ(frames.back(), (SeenFrame{device.id(), 'X', ""}));
  EXPECT_TRUE(loop_.runUntil([&] { return reaped(helper) && reaped(shell); }, kAnswerLimit));
}

// A viewer window in tmux, connected through this host's viewer role to its
// own shell-host role: keys typed in the pane reach the shell, and the
// shell's output shows in the pane.
TEST(RemoteTerminalViewer, TypedKeysReachTheShellAndItsOutputShowsInTheWindow) {
  TempFolder folder;
  ManualEventLoop loop;
  TmuxLauncher window(folder.path());
  RemoteTerminal host(loop, {.helper = terminalHelper()});
  RemoteTerminal viewer(
      loop, {.helper = terminalHelper(), .temporaryFolder = folder.path(), .launcher = &window});

  std::string hostOutput;
  std::size_t hostExits = 0;
  const RemoteTerminal::Send toViewer = [&](const Uuid& id, const Bytes& frame) {
    if (frame[0] == 'D') hostOutput.append(frame.begin() + 5, frame.end());
    if (frame[0] == 'X') ++hostExits;
    viewer.deliver(id, frame);
  };
  viewer.openInTerminal(
      [&](const Uuid& id, const Bytes& frame) { host.handle(id, frame, true, toViewer); });
  ASSERT_TRUE(window.opened());
  const fs::path viewerFolder = *viewer.folder();
  ASSERT_TRUE(loop.runUntil([&] { return host.id().has_value(); }, kAnswerLimit))
      << "the window did not connect";
  EXPECT_EQ(host.id(), viewer.id());

  window.typeText(markerCommand("typed"));
  window.sendKeys({"Enter"});
  ASSERT_TRUE(loop.runUntil([&] { return hostOutput.find(marker("typed")) != std::string::npos; },
                            kShellLimit))
      << testing::PrintToString(hostOutput);
  // The pane shows what the shell printed (and tmux is asked at most every
  // tenth of a second).
  std::string pane;
  auto asked = std::chrono::steady_clock::now() - 1s;
  EXPECT_TRUE(loop.runUntil(
      [&] {
        if (std::chrono::steady_clock::now() - asked < 100ms) return false;
        asked = std::chrono::steady_clock::now();
        pane = window.pane();
        return pane.find(marker("typed")) != std::string::npos;
      },
      kAnswerLimit))
      << pane;

  // The shell's end ends the window's helper, and the viewer with it.
  window.typeText("exit");
  window.sendKeys({"Enter"});
  EXPECT_TRUE(loop.runUntil([&] { return !host.id() && !viewer.id(); }, kShellLimit));
  EXPECT_EQ(hostExits, 2u);
  EXPECT_FALSE(fs::exists(viewerFolder));
}

}  // namespace
}  // namespace hx::test
