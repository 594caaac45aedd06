#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "core/protocol/privacy_guard_lines.h"
#include "core/protocol/privacy_guard_report.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/unique_fd.h"

namespace hx::lockeduse {

// Reads JSON lines from a pipe on the loop, in reads of at most 4096 bytes,
// under the limits of a PrivacyGuardLineBuffer. Lives and dies on the loop's
// thread; the owner may drop it from inside any of its callbacks.
class GuardLineReader {
 public:
  enum class End { endOfFile, readError, overLimit };

  GuardLineReader(EventLoop& loop, UniqueFd pipe, PrivacyGuardLineBuffer::Limits limits,
                  std::function<void(std::string)> onLine, std::function<void(End)> onEnd);
  ~GuardLineReader();
  GuardLineReader(const GuardLineReader&) = delete;
  GuardLineReader& operator=(const GuardLineReader&) = delete;

  // Stops reading for good without calling onEnd.
  void stop();
  // Takes at once every line already in the pipe, up to its end when the
  // writer is gone.
  void readAvailable();

 private:
  void readable();
  void finish(End end);

  UniqueFd pipe_;
  PrivacyGuardLineBuffer buffer_;
  std::function<void(std::string)> onLine_;
  std::function<void(End)> onEnd_;
  FdWatch watch_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The host's side: the guard's reports from its standard output. A line
// that is not a report is dropped and reading goes on; end of file, a read
// error or an unfinished line of more than 65536 bytes ends reading.
class PrivacyGuardReportReader {
 public:
  PrivacyGuardReportReader(EventLoop& loop, UniqueFd guardOutput, std::function<void(PrivacyGuardReport)> onReport,
                           std::function<void(GuardLineReader::End)> onEnd);

  // The reports the guard wrote that the loop has not yet seen: the last
  // ones of a guard that has just exited.
  void readAvailable() { reader_.readAvailable(); }

 private:
  GuardLineReader reader_;
};

// The guard's side: the host's configuration line, then its commands, from
// standard input.
class PrivacyGuardInputReader {
 public:
  enum class End {
    // The first line was missing, too long or not a configuration: the
    // guard quits at once, without a report.
    noConfiguration,
    // End of input, a command line over 4095 bytes or one that is not a
    // command: the guard stops as if the host had gone.
    hostGone,
  };

  PrivacyGuardInputReader(EventLoop& loop, UniqueFd input,
                          std::function<void(PrivacyGuardConfiguration)> onConfiguration,
                          std::function<void(PrivacyGuardCommand)> onCommand, std::function<void(End)> onEnd);

 private:
  void line(const std::string& text);
  void ended();

  std::function<void(PrivacyGuardConfiguration)> onConfiguration_;
  std::function<void(PrivacyGuardCommand)> onCommand_;
  std::function<void(End)> onEnd_;
  bool configured_ = false;
  GuardLineReader reader_;
};

}  // namespace hx::lockeduse
