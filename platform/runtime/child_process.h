#pragma once

// Child processes of the host, all started and ended here.
//
// A child gets exactly the program, arguments, environment and working folder
// given (no PATH search, nothing inherited unless asked), standard streams
// from /dev/null, the host's own, pipes or a pseudo-terminal, and no other
// descriptor of the host. Signal dispositions and mask are reset to defaults
// (the host ignores SIGPIPE; its children must not).
//
// The loop reaps the child through a pidfd as soon as it exits, so no zombie
// stays behind, whoever ends first: a ChildProcess dropped while its child
// runs hands the child to the loop, which stops it (SIGTERM, grace, SIGKILL)
// and reaps it; a loop destroyed with children still running kills and reaps
// them before it goes.

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/base/time.h"
#include "platform/runtime/task.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class EventLoop;

// The child could not be started; what() names the program and the reason.
class ChildProcessError : public Error {
 public:
  using Error::Error;
};

struct ExitStatus {
  int code = 0;    // exit status when it exited by itself
  int signal = 0;  // the signal that ended it, or 0

  bool succeeded() const { return signal == 0 && code == 0; }
  // "exit status 3" or "signal 9".
  std::string describe() const;
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

using Environment = std::map<std::string, std::string>;
// This process's own environment, for callers that pass it on changed.
Environment currentEnvironment();

struct ChildProcessOptions {
  // `sameAsOutput` is for `error` alone: the child's standard error goes
  // wherever its standard output goes (one pipe carries both, in the order
  // the child wrote them).
  enum class Stream { null, inherit, pipe, sameAsOutput };
  enum class Grouping { none, processGroup, session };
  struct TerminalSize {
    unsigned short rows = 24;
    unsigned short columns = 80;
  };

  std::string program;                   // executed as given, no PATH search
  std::vector<std::string> arguments;    // argv[1...]
  std::optional<std::string> argv0;      // argv[0]; `program` when absent
  Environment environment;               // exactly the child's environment
  std::optional<std::string> workingDirectory;  // the host's own when absent

  Stream input = Stream::null;
  Stream output = Stream::null;
  Stream error = Stream::null;
  // Standard input, output and error all on a new pseudo-terminal, which
  // becomes the controlling terminal of the child's new session; the three
  // streams above are then ignored and grouping is `session`.
  std::optional<TerminalSize> pseudoTerminal;
  // A child in its own group or session is stopped with every process of its
  // group (its grandchildren included); otherwise the signals reach it alone.
  Grouping grouping = Grouping::none;
};

class ChildProcess {
 public:
  static constexpr Seconds kDefaultStopGrace = Seconds(2);

  // Starts the child; call on the loop's thread. Throws ChildProcessError.
  static ChildProcess start(EventLoop& loop, ChildProcessOptions options);

  ChildProcess() = default;
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  // A child still running is stopped with the default grace and reaped in
  // the background by the loop (see top).
  ~ChildProcess();

  pid_t pid() const;

  // The host's ends of the child's pipes (write end for input), or the
  // pseudo-terminal's controlling side; each can be taken once.
  UniqueFd takeInput();
  UniqueFd takeOutput();
  UniqueFd takeError();
  UniqueFd takeTerminal();

  // Whether the child has not exited yet (asks the kernel, so it turns false
  // the moment the child ends, before the loop has reaped it).
  bool running() const;
  // Set once the loop has reaped the child.
  std::optional<ExitStatus> exitStatus() const;

  // Called on the loop once, when the child has been reaped (at once, from
  // the loop's queue, when it already has been).
  void onExit(std::function<void(ExitStatus)> callback);
  // Waits for the child's end; throws Cancelled when the awaiting task is
  // cancelled first (the child keeps running).
  Task<ExitStatus> wait();

  // Sends `signo` to the child's group (or to the child alone, see
  // Grouping), to the child alone when the group cannot be signalled; false
  // when it has already been reaped or neither could be signalled.
  bool signal(int signo);
  // SIGTERM now, SIGKILL after `grace` on the loop's clock if the child has
  // not ended by then. When the child ends in the meantime, whatever is left
  // of its group gets SIGKILL before the child is reaped. Repeated calls keep
  // the earliest deadline.
  void stop(Seconds grace = kDefaultStopGrace);

 private:
  struct State;
  explicit ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void release();
  std::shared_ptr<State> state_;
};

}  // namespace hx
