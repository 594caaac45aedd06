#include "host/codex/state/rollout_tail_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>
#include <vector>

#include "core/base/posix_file.h"
#include "host/codex/state/rollout_record_mapping.h"
#include "platform/filewatch/file_watch.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"

namespace hx {
namespace {

const Logger& watcherLog() {
  static const Logger log("rollout-tail");
  return log;
}

// Appended bytes are read in pieces of at most this size, so a burst of
// many megabytes never needs a buffer of its size.
constexpr std::size_t kReadPiece = 1 << 20;

// A read handle for one pass. Non-blocking, so a FIFO put in the file's
// place never holds the thread; anything but a regular file gives nothing.
struct ReadHandle {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<ReadHandle> openForReading(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  return ReadHandle{std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

// Reads [offset, offset + count) into `out` from its end on; fewer bytes
// when the file ends sooner. Nothing on a read error.
std::optional<std::size_t> readAt(int fd, std::uint64_t offset, std::size_t count, std::string& out) {
  const std::size_t base = out.size();
  out.resize(base + count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out.data() + base + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.resize(base);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(base + got);
  return got;
}

}  // namespace

struct RolloutTailWatcher::Core {
  Core(EventLoop& loop, std::string path, EventHandler onEvent)
      : loop(loop), path(std::move(path)), onEvent(std::move(onEvent)) {}

  EventLoop& loop;
  const std::string path;
  EventHandler onEvent;
  Seams seams;

  UniqueFd fd;       // the opened file, the watch's anchor
  FileWatch source;  // writes and renames of that file
  std::uint64_t offset = 0;
  // Bytes after the last line feed read so far; `lineStart` is where the
  // next line begins in it and `searched` how far it holds no line feed.
  std::string lineBuffer;
  std::size_t lineStart = 0;
  std::size_t searched = 0;
  // The buffered bytes are the tail of a line that began before the replay
  // window: that line is dropped once it completes.
  bool bufferHeadless = false;
  bool started = false;
  bool stopped = false;
  RolloutRecordMapping mapping;

  void process(std::string_view line) {
    if (auto event = mapping.processRecord(line)) onEvent(std::move(*event));
  }

  void startSteps() {
    runStartSteps();
    if (seams.afterStartSteps) seams.afterStartSteps();
  }

  void runStartSteps() {
    if (stopped || started) return;
    started = true;
    UniqueFd opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!opened || ::fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    fd = std::move(opened);
    replay();
    try {
      source = FileWatch::startOnDescriptor(loop, fd.get(), FileChange::modified | FileChange::movedSelf,
                                            [this](const std::vector<FileWatchEvent>&) { readSteps(); });
    } catch (const FileError& error) {
      watcherLog().warning("cannot follow " + path + ": " + error.what());
      fd.reset();
      return;
    }
    // What was appended since the replay measured the file.
    readSteps();
  }

  void replay() {
    auto handle = openForReading(path);
    if (!handle) return;
    const std::uint64_t size = handle->size;
    offset = size;
    if (size == 0) return;
    if (seams.afterReplayMeasured) seams.afterReplayMeasured();

    // Exactly the window up to the size measured: what was appended since is
    // left to the read steps, which start at `offset`.
    const std::uint64_t start = size > kReplayWindow ? size - kReplayWindow : 0;
    std::string window;
    const auto got = readAt(handle->fd.get(), start, static_cast<std::size_t>(size - start), window);
    if (!got) return;
    offset = start + *got;

    std::vector<std::string_view> lines;
    const std::string_view bytes(window);
    std::size_t lineBegin = 0;
    for (std::size_t lf = bytes.find('\n'); lf != std::string_view::npos; lf = bytes.find('\n', lineBegin)) {
      if (lf > lineBegin) lines.push_back(bytes.substr(lineBegin, lf - lineBegin));
      lineBegin = lf + 1;
    }
    // A window starting inside the file may start inside a line.
    const bool cutAtStart = size > kReplayWindow;
    if (cutAtStart && lineBegin == 0) {
      bufferHeadless = true;  // not one line feed: the whole window is that line's middle
    } else if (cutAtStart && !lines.empty()) {
      lines.erase(lines.begin());
    }
    // A last line still being written is completed by the read steps.
    lineBuffer.assign(bytes.substr(lineBegin));
    lineStart = 0;
    searched = lineBuffer.size();

    const RolloutReplayPlan plan = planRolloutReplay(lines);
    if (plan.settingsLine && (!plan.runningTurnLine || *plan.settingsLine < *plan.runningTurnLine)) {
      process(lines[*plan.settingsLine]);
    }
    if (plan.runningTurnLine) {
      for (std::size_t i = *plan.runningTurnLine; i < lines.size(); ++i) process(lines[i]);
    }
  }

  void readSteps() {
    if (stopped) return;
    auto handle = openForReading(path);
    if (!handle) return;
    if (handle->size < offset) {
      // Truncated or replaced: read again from the start.
      offset = 0;
      lineBuffer.clear();
      lineStart = searched = 0;
      bufferHeadless = false;
    }
    while (offset < handle->size) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(handle->size - offset, kReadPiece));
      const auto got = readAt(handle->fd.get(), offset, want, lineBuffer);
      if (!got || *got == 0) return;
      offset += *got;
      processBufferedLines();
    }
  }

  // Hands every complete line in the buffer to the mapping, then drops them
  // from the buffer at once (never per line).
  void processBufferedLines() {
    const std::string_view bytes(lineBuffer);
    for (std::size_t lf = bytes.find('\n', searched); lf != std::string_view::npos;
         lf = bytes.find('\n', lineStart)) {
      const std::string_view line = bytes.substr(lineStart, lf - lineStart);
      lineStart = lf + 1;
      if (bufferHeadless) {
        bufferHeadless = false;
        continue;
      }
      if (!line.empty()) process(line);
    }
    lineBuffer.erase(0, lineStart);
    lineStart = 0;
    searched = lineBuffer.size();
  }

  void stopSteps() {
    if (stopped) return;
    stopped = true;
    source.cancel();
    fd.reset();
  }
};

RolloutTailWatcher::RolloutTailWatcher(std::string threadID, std::string path, EventHandler onEvent)
    : threadID_(std::move(threadID)), path_(std::move(path)), thread_(std::make_unique<LoopThread>("rollout-tail")) {
  core_ = std::make_shared<Core>(thread_->loop(), path_, std::move(onEvent));
}

RolloutTailWatcher::~RolloutTailWatcher() {
  if (thread_->loop().isCurrent()) {
    std::fprintf(stderr, "RolloutTailWatcher of %s destroyed on its own thread\n", threadID_.c_str());
    std::abort();
  }
  // The stop steps run on the thread, which then also drops the last hold on
  // the watcher's state (its watch belongs to that thread's loop).
  std::promise<void> done;
  auto finished = done.get_future();
  thread_->loop().post([core = std::move(core_), &done]() mutable {
    core->stopSteps();
    core.reset();
    done.set_value();
  });
  finished.wait();
}

void RolloutTailWatcher::start() {
  thread_->loop().post([weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock()) core->startSteps();
  });
}

void RolloutTailWatcher::stop() {
  thread_->loop().post([weak = std::weak_ptr<Core>(core_)] {
    if (auto core = weak.lock()) core->stopSteps();
  });
}

void RolloutTailWatcher::setSeams(Seams seams) {
  thread_->loop().post([weak = std::weak_ptr<Core>(core_), seams = std::move(seams)]() mutable {
    if (auto core = weak.lock()) core->seams = std::move(seams);
  });
}

}  // namespace hx
