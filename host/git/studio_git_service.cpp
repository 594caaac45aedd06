#include "host/git/studio_git_service.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/codec/unicode_text.h"
#include "core/git/chat_patch.h"
#include "host/codex/shared/codex_shared_server_paths.h"
#include "host/git/git_output_reader.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/run_on.h"

namespace hx {

namespace {

constexpr std::size_t readChunk = 16384;
constexpr std::size_t failureTextBytes = 1600;

// Variables that would point git at another repository than the folder's,
// or let it ask a person for credentials no one is there to type.
constexpr const char* removedVariables[] = {
    "GIT_DIR",     "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
    "GIT_ASKPASS", "SSH_ASKPASS",
};

ChildProcessOptions gitProcess(const StudioGitService& service, std::vector<std::string> arguments,
                               bool mutating) {
  ChildProcessOptions options;
  options.program = service.helper().string();
  options.arguments = {"--im-exec", "/usr/bin/git", "--no-pager", "--literal-pathspecs", "-c",
                       "color.ui=false", "-c", "core.quotepath=false"};
  options.arguments.insert(options.arguments.end(), std::make_move_iterator(arguments.begin()),
                           std::make_move_iterator(arguments.end()));
  options.workingDirectory = service.directory().string();
  options.environment = currentEnvironment();
  for (const char* name : removedVariables) options.environment.erase(name);
  options.environment["GIT_TERMINAL_PROMPT"] = "0";
  options.environment["GIT_EDITOR"] = "true";
  options.environment["LC_ALL"] = "C";
  // A reading command must leave the index file alone while the user's own
  // tools work on the repository.
  if (!mutating) options.environment["GIT_OPTIONAL_LOCKS"] = "0";
  options.input = ChildProcessOptions::Stream::null;
  options.output = ChildProcessOptions::Stream::pipe;
  // A changing command's own error text is what the device shows.
  options.error = mutating ? ChildProcessOptions::Stream::sameAsOutput : ChildProcessOptions::Stream::null;
  // A session rather than a group: ssh finds no terminal to ask on.
  options.grouping = ChildProcessOptions::Grouping::session;
  return options;
}

// The run's pipe, read on the loop: at most `limit` bytes kept, the rest read
// and dropped so git never stalls on a full pipe.
struct BoundedCapture {
  UniqueFd fd;
  std::size_t limit = 0;
  std::string kept;
  bool truncated = false;
  bool ended = false;
  int readError = 0;
  FdWatch watch;

  void keep(const char* data, std::size_t count) {
    const std::size_t room = limit - kept.size();
    if (count > room) truncated = true;
    kept.append(data, std::min(count, room));
  }

  // Everything there is now, up to end of file.
  void readAvailable() {
    char chunk[readChunk];
    while (!ended) {
      const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
      if (count > 0) {
        keep(chunk, static_cast<std::size_t>(count));
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        if (count < 0) readError = errno;
        ended = true;
      }
    }
  }

  // Once git has ended: what the pipe holds now and no more, since whatever
  // git left behind (a hook's background job) may hold it open and go on
  // writing.
  void readHeld() {
    if (ended) return;
    int held = 0;
    if (::ioctl(fd.get(), FIONREAD, &held) != 0) {
      readError = errno;
      return;
    }
    char chunk[readChunk];
    while (held > 0) {
      const ssize_t count = ::read(fd.get(), chunk, std::min<std::size_t>(sizeof chunk, static_cast<std::size_t>(held)));
      if (count > 0) {
        keep(chunk, static_cast<std::size_t>(count));
        held -= static_cast<int>(count);
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else {
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) readError = errno;
        return;
      }
    }
  }
};

bool succeeded(const ExitStatus& status, bool acceptsExitOne) {
  return status.signal == 0 && (status.code == 0 || (status.code == 1 && acceptsExitOne));
}

std::string failureText(std::string_view output) {
  const std::string decoded = Unicode::replacingInvalidUtf8(output.substr(0, failureTextBytes));
  const auto trimmed = Unicode::trimWhitespaceAndNewlines(decoded);
  return trimmed.empty() ? std::string("Git failed.") : std::string(trimmed);
}

Task<GitOperationResult> performOwning(StudioGitService service, GitOperationRequest request) {
  co_return co_await service.perform(std::move(request));
}

}  // namespace

StudioGitService::StudioGitService(std::filesystem::path directory, std::filesystem::path helper,
                                   std::filesystem::path codexHome)
    : directory_(std::move(directory)), helper_(std::move(helper)), codexHome_(std::move(codexHome)) {}

std::filesystem::path StudioGitService::codexHome() const {
  return codexHome_.empty() ? CodexSharedServerPaths::processCodexHome() : codexHome_;
}

std::vector<std::string> StudioGitService::nulFields(std::string_view output) {
  return GitOutputReader::nulFields(output);
}

Task<std::string> StudioGitService::run(std::vector<std::string> arguments, RunOptions options) const {
  EventLoop& loop = co_await currentLoop();
  ChildProcess git = ChildProcess::start(loop, gitProcess(*this, std::move(arguments), options.mutating));
  // Lives in this frame; dropping it drops the watch before the descriptor.
  BoundedCapture capture;
  capture.limit = options.outputLimit;
  capture.fd = git.takeOutput();
  if (const auto error = setNonBlocking(capture.fd.get()); error) throw std::system_error(error, "git output");
  capture.watch = loop.watch(capture.fd.get(), FdEvents::readable, [raw = &capture](FdEvents) {
    raw->readAvailable();
    if (raw->ended) raw->watch.cancel();
  });
  // At the limit the whole session goes, whether git itself is still there
  // or only something it started.
  Timer limit = loop.runAfter(options.mutating ? changingTimeLimit : readingTimeLimit,
                              [&git] { git.signal(SIGKILL); });
  const ExitStatus status = co_await git.wait();
  limit.cancel();
  capture.readHeld();
  capture.watch.cancel();
  if (capture.readError != 0) throw std::system_error(capture.readError, std::generic_category(), "git output");

  if (!succeeded(status, options.acceptsExitOne)) throw Failure(failureText(capture.kept));
  if (capture.truncated) {
    if (!options.allowsTruncation) throw Failure("Repository too large.");
    capture.kept.append(ChatPatch::truncationNotice);
  }
  co_return std::move(capture.kept);
}

Task<GitOperationResult> StudioGitService::performOn(EventLoop& worker, GitOperationRequest request) const {
  return runOn(worker, performOwning(*this, std::move(request)), "git request");
}

Task<bool> StudioGitService::hasCommit() const {
  const std::vector<std::string> arguments{"rev-parse", "--verify", "HEAD"};
  try {
    co_await run(arguments, RunOptions::reading());
  } catch (const Failure&) {
    co_return false;
  }
  co_return true;
}

}  // namespace hx
