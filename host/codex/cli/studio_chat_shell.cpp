#include "host/codex/cli/studio_chat_shell.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/codec/uuid.h"
#include "host/codex/cli/studio_chat_shell_output.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger shellLog("codex");

// One read of the shell's output, and how many of them one turn of the
// loop makes at most.
constexpr std::size_t kReadSize = 65536;
constexpr int kReadsPerTurn = 4;

}  // namespace

struct StudioChatShell::Running {
  Running(Completion completion, std::string_view token, std::string unsent)
      : completion(std::move(completion)), output(token), unsent(std::move(unsent)) {}

  Completion completion;
  StudioChatShellOutput output;
  // What of the wrapper line the shell's input has not taken yet.
  std::string unsent;
};

StudioChatShell::StudioChatShell(EventLoop& loop, std::filesystem::path directory, std::filesystem::path executable,
                                 std::filesystem::path home)
    : loop_(loop), directory_(std::move(directory)) {
  loop_.checkCurrent();
  ChildProcessOptions options;
  options.program = executable.string();
  // "-f": none of zsh's start-up files; "-s": commands from standard input.
  options.arguments = {"--im-exec", kShell, "-f", "-s"};
  options.environment = {{"HOME", home.string()}, {"PATH", kSearchPath}, {"LANG", kLanguage}};
  options.workingDirectory = directory_.string();
  options.input = ChildProcessOptions::Stream::pipe;
  options.output = ChildProcessOptions::Stream::pipe;
  options.error = ChildProcessOptions::Stream::sameAsOutput;
  // The helper is the group's leader already; stopping the group reaches
  // everything the shell started.
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  child_ = ChildProcess::start(loop_, std::move(options));
  // The child's ends are closed on our side, so the shell's death shows as
  // the end of its output.
  input_ = child_.takeInput();
  output_ = child_.takeOutput();
  setNonBlocking(input_.get());
  setNonBlocking(output_.get());
  child_.onExit(lifetime_.guard([this](ExitStatus) { shellEnded(); }));
}

StudioChatShell::~StudioChatShell() {
  close();
  while (!queue_.empty()) {
    answer(std::move(queue_.front().completion), Result{std::string(kProcessExited), 1, directory_.string(), false});
    queue_.pop_front();
  }
}

std::string StudioChatShell::wrapperLine(std::string_view command, std::string_view token) {
  std::string line = "builtin eval '";
  for (const char c : command) {
    if (c == '\'') {
      line.append("'\\''");
    } else {
      line.push_back(c);
    }
  }
  line.append("' </dev/null\nbuiltin printf '\\036");
  line.append(token);
  line.append(":%d:%s\\037' $? \"$PWD\"\n");
  return line;
}

void StudioChatShell::run(std::string command, Completion completion) {
  loop_.checkCurrent();
  queue_.push_back(Job{std::move(command), std::move(completion)});
  scheduleStart();
}

void StudioChatShell::close() {
  loop_.checkCurrent();
  if (closed_) return;
  closed_ = true;
  // The group first, so nothing the shell started lives on; the child
  // process falls back to the shell alone. The loop reaps it.
  child_.signal(SIGKILL);
  if (running_) {
    auto running = std::move(running_);
    inputWatch_.cancel();
    outputWatch_.cancel();
    answer(std::move(running->completion),
           Result{running->output.text(), kClosedStatus, directory_.string(), false});
  }
  scheduleStart();
}

void StudioChatShell::scheduleStart() {
  if (startPosted_ || running_ || queue_.empty()) return;
  startPosted_ = true;
  loop_.post(lifetime_.guard([this] { startNext(); }));
}

void StudioChatShell::startNext() {
  startPosted_ = false;
  while (!running_ && !queue_.empty()) {
    Job job = std::move(queue_.front());
    queue_.pop_front();
    if (closed_ || !child_.running()) {
      answer(std::move(job.completion), Result{std::string(kProcessExited), 1, directory_.string(), false});
      continue;
    }
    const std::string token = Uuid::random().toString();
    running_ = std::make_unique<Running>(std::move(job.completion), token, wrapperLine(job.command, token));
    outputWatch_ = loop_.watch(output_.get(), FdEvents::readable, lifetime_.guard([this](FdEvents) { readOutput(); }));
    writeInput();
  }
}

void StudioChatShell::writeInput() {
  if (!running_) return;
  std::string& unsent = running_->unsent;
  while (!unsent.empty()) {
    const ssize_t written = ::write(input_.get(), unsent.data(), unsent.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!inputWatch_.active()) {
          inputWatch_ =
              loop_.watch(input_.get(), FdEvents::writable, lifetime_.guard([this](FdEvents) { writeInput(); }));
        }
        return;
      }
      shellLog.warning("chat shell " + std::to_string(pid()) + ": cannot write a command: " + std::strerror(errno));
      endOfShell();
      return;
    }
    unsent.erase(0, static_cast<std::size_t>(written));
  }
  inputWatch_.cancel();
}

void StudioChatShell::readOutput() {
  char buffer[kReadSize];
  // A few reads per turn: a command that writes without end must not hold
  // the loop. The watch calls again while more is there.
  for (int reads = 0; running_ && reads < kReadsPerTurn; ++reads) {
    const ssize_t count = ::read(output_.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EAGAIN) {
      // Silence from a shell that is gone: nothing more will come.
      if (shellGone_) endOfShell();
      return;
    }
    if (count <= 0) {
      if (count < 0) shellLog.warning("chat shell " + std::to_string(pid()) + ": cannot read: " + std::strerror(errno));
      endOfShell();
      return;
    }
    auto trailer = running_->output.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    if (!trailer) continue;
    std::string reported = trailer->directory.value_or(directory_.string());
    if (!reported.empty()) directory_ = reported;
    finish(Result{running_->output.text(), trailer->status, std::move(reported), true});
  }
}

void StudioChatShell::shellEnded() {
  shellGone_ = true;
  // What the shell wrote before it went is still in the pipe, perhaps the
  // marker itself; once that is read, the command ends.
  if (running_) readOutput();
}

void StudioChatShell::finish(Result result) {
  auto running = std::move(running_);
  inputWatch_.cancel();
  outputWatch_.cancel();
  answer(std::move(running->completion), std::move(result));
  scheduleStart();
}

void StudioChatShell::endOfShell() {
  if (!running_) return;
  running_->output.flushHeldBack();
  Result result{running_->output.text(), 1, directory_.string(), false};
  finish(std::move(result));
  close();
}

void StudioChatShell::answer(Completion completion, Result result) {
  if (!completion) return;
  // From the loop's queue, so a completion never runs inside run() or
  // close(), and still runs when the shell is gone by then.
  loop_.post([completion = std::move(completion), result = std::move(result)]() mutable {
    completion(std::move(result));
  });
}

}  // namespace hx
