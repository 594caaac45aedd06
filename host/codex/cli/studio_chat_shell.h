#pragma once

// The shell behind one chat shell window of a device: one long-lived zsh,
// started through the terminal helper in a process group of its own, that
// keeps its folder, variables and functions from one command to the next.
//
// Commands run one at a time in the order they were given. Each is wrapped
// so that the shell prints a marker after it (a token new for every
// command, the exit status and the working folder); what the shell writes
// before the marker is the command's output, kept up to 32,000 bytes.
//
// The shell runs whatever the device sends, by design: which device may open
// one is its caller's check. Nothing of the host's environment reaches it
// beyond HOME, a fixed PATH and LANG.
//
// Lives on the model loop: the queue, the output (a non-blocking descriptor
// the loop watches) and the shell's end (its pidfd) are all seen there, so a
// closed or dead shell answers its waiting command at once. Every completion
// is called exactly once, from the loop's queue, never from inside run() or
// close(). Dropping the shell closes it and answers every command it still
// holds.

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/codex/shared/codex_shared_server_paths.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class StudioChatShellOutput;

class StudioChatShell {
 public:
  // The whole environment of the shell besides HOME.
  static constexpr const char* kSearchPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  static constexpr const char* kLanguage = "en_US.UTF-8";
  static constexpr const char* kShell = "/bin/zsh";
  static constexpr std::string_view kProcessExited = "Process exited.";
  // The status of a command whose shell was closed while it waited.
  static constexpr int kClosedStatus = 130;

  struct Result {
    std::string output;
    int status = 0;
    // The working folder the shell reported, else the last one known.
    std::string directory;
    // True only when the command's marker and trailer were read.
    bool completed = false;
    friend bool operator==(const Result&, const Result&) = default;
  };
  using Completion = std::function<void(Result)>;

  // Starts the shell in `directory` through the terminal helper at
  // `executable`, with HOME = `home` (the user's home folder unless a test
  // gives another). Throws ChildProcessError when it cannot start. Call on
  // the loop's thread.
  StudioChatShell(EventLoop& loop, std::filesystem::path directory, std::filesystem::path executable,
                  std::filesystem::path home = CodexSharedServerPaths::userHomeFolder());
  ~StudioChatShell();
  StudioChatShell(const StudioChatShell&) = delete;
  StudioChatShell& operator=(const StudioChatShell&) = delete;

  // Queues `command` behind the earlier ones; `completion` gets its result.
  void run(std::string command, Completion completion);
  // The folder the shell last reported (the starting one until then).
  const std::filesystem::path& currentDirectory() const { return directory_; }
  // Kills the shell's whole process group; the loop reaps it. The waiting
  // command gets what it had captured with status 130, later ones "Process
  // exited.". Later calls do nothing.
  void close();
  bool closed() const { return closed_; }
  // The shell's pid, also the id of its process group.
  pid_t pid() const { return child_.pid(); }

  // The two lines written for one command: the command, passed whole to
  // eval as one single-quoted word with standard input from /dev/null, then
  // the printf of the marker, status and folder.
  static std::string wrapperLine(std::string_view command, std::string_view token);

 private:
  struct Job {
    std::string command;
    Completion completion;
  };
  struct Running;

  void scheduleStart();
  void startNext();
  void writeInput();
  void readOutput();
  void shellEnded();
  void finish(Result result);
  // The shell's output ended, failed or the shell died: the waiting command
  // gets everything read, status 1, and the shell is closed.
  void endOfShell();
  void answer(Completion completion, Result result);

  EventLoop& loop_;
  std::filesystem::path directory_;
  ChildProcess child_;
  UniqueFd input_;
  UniqueFd output_;
  bool closed_ = false;
  // The shell process has ended (its pidfd said so).
  bool shellGone_ = false;
  std::deque<Job> queue_;
  std::unique_ptr<Running> running_;
  bool startPosted_ = false;
  // Watches go before the descriptors they watch.
  FdWatch inputWatch_;
  FdWatch outputWatch_;
  Lifetime lifetime_;
};

}  // namespace hx
