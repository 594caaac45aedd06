#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/posix_file.h"
#include "core/protocol/terminal_frame.h"

// Runs the real HalvixTerminal and talks to it the way its peers do.
namespace hx::test {

using Clock = std::chrono::steady_clock;
// Upper bounds for waits that normally end within milliseconds; a login
// profile can take seconds, so shell waits get more.
inline constexpr auto exitTimeout = std::chrono::seconds(10);
inline constexpr auto shellTimeout = std::chrono::seconds(120);

const char* terminalHelper();

struct PipeEnds {
  UniqueFd read;
  UniqueFd write;
};
PipeEnds makePipe();

// The helper started with the given arguments and standard descriptors (-1:
// the null device). With `ownSession` it leads a new session whose controlling
// terminal is its standard input. Killed and reaped when still running at the
// end.
class HelperProcess {
 public:
  struct Stdio {
    int in = -1;
    int out = -1;
    int err = -1;
    bool ownSession = false;
  };
  HelperProcess(const std::vector<std::string>& args, const Stdio& stdio);
  ~HelperProcess();
  HelperProcess(const HelperProcess&) = delete;
  HelperProcess& operator=(const HelperProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status when the process ends within `timeout`.
  std::optional<int> wait(Clock::duration timeout = exitTimeout);

 private:
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  std::optional<int> status_;
};

// Runs the helper with `args` and the given standard input to its end.
struct Finished {
  int status = -1;  // wait status
  std::string out;
  std::string err;
};
Finished runHelper(const std::vector<std::string>& args, int stdinFd = -1);

// Reads whatever `fd` delivers until `done` holds for what was read, the
// stream ends or the deadline passes.
std::string readUntil(int fd, Clock::time_point deadline,
                      bool (*done)(const std::string&, std::string_view),
                      std::string_view expected = {});
std::string readUntilContains(int fd, std::string_view expected,
                              Clock::duration timeout = exitTimeout);
std::string readToEnd(int fd, Clock::duration timeout = exitTimeout);
// True when nothing arrives on `fd` for `quiet`.
bool staysQuiet(int fd, std::chrono::milliseconds quiet);

struct Frame {
  std::uint8_t type = 0;
  std::string payload;
};

// Frames from a stream, with deadlines.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame, or nothing when the stream ended or the timeout passed
  // first (ended() tells which).
  std::optional<Frame> next(Clock::duration timeout = exitTimeout);
  bool ended() const { return ended_; }

 private:
  int fd_;
  std::string buffer_;
  bool ended_ = false;
};

// hx::writeAll that throws when the bytes do not all go out.
void writeAllOrThrow(int fd, ByteView bytes);
void writeAllOrThrow(int fd, std::string_view bytes);
void sendFrame(int fd, terminal::FrameType type, std::string_view payload = {});

// A command line that prints "HXMARK-<name>"; the echoed command itself never
// contains that text.
std::string markerCommand(std::string_view name);
std::string marker(std::string_view name);

// The helper in host mode behind two pipes, as the host application runs it.
class HostSession {
 public:
  HostSession() : HostSession(makePipe(), makePipe()) {}

  HelperProcess& process() { return process_; }
  int input() const { return input_.get(); }
  void closeInput() { input_.reset(); }

  // Sends one input frame and waits for its acknowledgement, acknowledging
  // output meanwhile.
  void type(std::string_view keys);
  // Types `command` and Enter, then reads until `marker` is in the output.
  // Empty when the session ended or timed out first.
  std::string run(std::string_view command, std::string_view marker,
                  Clock::duration timeout = shellTimeout);
  // Waits for the shell and answers its process ID.
  pid_t startShell();

  // The next frame as it comes, without acknowledging anything (output is
  // still collected and acknowledgements counted).
  std::optional<Frame> next(Clock::duration timeout = exitTimeout);
  // Every frame up to the end of the stream, acknowledging nothing.
  std::vector<Frame> framesToEnd();

  int inputFramesSent() const { return inputFramesSent_; }
  int inputAcknowledgements() const { return inputAcknowledgements_; }
  const std::string& output() const { return output_; }

 private:
  HostSession(PipeEnds input, PipeEnds output);
  // One frame: output is collected (and acknowledged when asked), input
  // acknowledgements counted. False at the end of the stream or the deadline.
  bool pump(Clock::time_point deadline, bool acknowledge);

  UniqueFd input_;
  UniqueFd outputFd_;
  HelperProcess process_;
  FrameReader reader_;
  std::string output_;
  int inputFramesSent_ = 0;
  int inputAcknowledgements_ = 0;
  bool exited_ = false;
};

// True when `pid` names no process (not even one waiting to be reaped).
bool processGone(pid_t pid);

}  // namespace hx::test
