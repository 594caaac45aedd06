#pragma once

// The peers a remote terminal talks to in tests: a device that sends frames
// and records what comes back, a terminal window launcher that records what
// it was asked to open, and one that opens the window in a private tmux
// server.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/terminal/remote_terminal.h"
#include "core/protocol/terminal_frame.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/terminalwindow/terminal_window.h"

namespace hx::test {

using namespace std::chrono_literals;

// A login profile can take seconds; everything else answers within
// milliseconds.
inline constexpr Seconds kShellLimit = Seconds(120);
inline constexpr Seconds kAnswerLimit = Seconds(20);

// The HalvixTerminal built beside the tests.
std::filesystem::path terminalHelper();

struct SeenFrame {
  Uuid id;
  char type = 0;
  std::string payload;
  friend bool operator==(const SeenFrame&, const SeenFrame&) = default;
};
void PrintTo(const SeenFrame& frame, std::ostream* out);

// One frame of `type` as bytes.
Bytes frameOf(terminal::FrameType type, std::string_view payload = {});

// A remote device in front of a RemoteTerminal's shell-host role. Output
// frames are acknowledged (from the loop's queue) as the helper expects.
class DeviceEnd {
 public:
  DeviceEnd(EventLoop& loop, RemoteTerminal& terminal, Uuid id = Uuid::random(),
            bool allowed = true)
      : loop_(loop), terminal_(terminal), id_(id), allowed_(allowed) {}

  const Uuid& id() const { return id_; }
  void setAllowed(bool allowed) { allowed_ = allowed; }
  RemoteTerminal::Send sender();

  // Sends one frame (as bytes) for this device's id, or for `other`.
  void send(ByteView frame, std::optional<Uuid> other = std::nullopt);
  void send(terminal::FrameType type, std::string_view payload = {});

  const std::vector<SeenFrame>& frames() const { return frames_; }
  // The payloads of every D frame so far.
  std::string output() const;
  std::size_t count(char type) const;

  // Types `keys` as one I frame and runs the loop until its K frame.
  void type(std::string_view keys);
  // Types `command` and Enter and runs the loop until `marker` shows in the
  // output; false when the terminal ended or the limit passed first.
  bool run(std::string_view command, std::string_view marker, Seconds limit = kShellLimit);
  // The process ID of the shell, which the shell prints itself.
  pid_t shellProcessId();

 private:
  EventLoop& loop_;
  RemoteTerminal& terminal_;
  Uuid id_;
  bool allowed_;
  std::vector<SeenFrame> frames_;
  Lifetime lifetime_;
};

// A command that prints "HXMARK-<name>" while its own echo does not contain
// that text.
std::string markerCommand(std::string_view name);
std::string marker(std::string_view name);

// True once `pid` has been reaped: no entry, not even a zombie, is left.
bool reaped(pid_t pid);

// Records the command files it was asked to open; fails them on request.
class RecordingLauncher : public TerminalWindowLauncher {
 public:
  explicit RecordingLauncher(EventLoop& loop) : loop_(loop) {}

  bool present = true;
  std::optional<std::string> failWith;  // reported from the loop's queue
  std::vector<std::filesystem::path> opened;

  bool available() const override { return present; }
  void open(const std::filesystem::path& command, Failed failed) override;

 private:
  EventLoop& loop_;
};

// Opens the window as the only pane of a tmux server of its own, the way a
// person's terminal emulator would run it.
class TmuxLauncher : public TerminalWindowLauncher {
 public:
  explicit TmuxLauncher(const std::filesystem::path& folder);
  ~TmuxLauncher() override;

  bool available() const override { return true; }
  void open(const std::filesystem::path& command, Failed failed) override;

  // Keys typed into the pane (tmux key names, as send-keys takes them), or
  // text typed as it is.
  void sendKeys(const std::vector<std::string>& keys);
  void typeText(const std::string& text);
  // What the pane shows now; empty once it has closed.
  std::string pane();
  bool opened() const { return opened_; }

 private:
  std::string tmux(const std::string& arguments, int* status = nullptr);
  std::filesystem::path socket_;
  bool opened_ = false;
};

}  // namespace hx::test
