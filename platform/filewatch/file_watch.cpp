#include "platform/filewatch/file_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "core/base/posix_file.h"
#include "platform/runtime/event_loop.h"

namespace hx {
namespace {

struct MaskBit {
  FileChange change;
  std::uint32_t mask;
};

constexpr std::array<MaskBit, 9> kMaskBits = {{
    {FileChange::modified, IN_MODIFY},
    {FileChange::created, IN_CREATE},
    {FileChange::deleted, IN_DELETE},
    {FileChange::movedFrom, IN_MOVED_FROM},
    {FileChange::movedTo, IN_MOVED_TO},
    {FileChange::deletedSelf, IN_DELETE_SELF},
    {FileChange::movedSelf, IN_MOVE_SELF},
    {FileChange::ended, IN_IGNORED},
    {FileChange::overflowed, IN_Q_OVERFLOW},
}};

std::uint32_t inotifyMask(FileChange changes) {
  std::uint32_t mask = 0;
  for (const MaskBit& bit : kMaskBits) {
    if (changes & bit.change) mask |= bit.mask;
  }
  return mask & ~static_cast<std::uint32_t>(IN_IGNORED | IN_Q_OVERFLOW);
}

FileChange changesOf(std::uint32_t mask) {
  FileChange changes = FileChange::none;
  for (const MaskBit& bit : kMaskBits) {
    if ((mask & bit.mask) != 0) changes = changes | bit.change;
  }
  return changes;
}

}  // namespace

struct FileWatch::State {
  UniqueFd inotify;
  FdWatch readable;
  Handler onEvents;
  bool active = true;

  void close() {
    if (!active) return;
    active = false;
    readable.cancel();
    inotify.reset();
  }

  // Reads every event queued now and hands them over at once.
  void drain(const std::shared_ptr<State>& self) {
    // Room for many events; one with the longest name always fits.
    alignas(inotify_event) std::array<char, 16 * (sizeof(inotify_event) + NAME_MAX + 1)> buffer;
    std::vector<FileWatchEvent> events;
    for (;;) {
      const ssize_t n = ::read(inotify.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        inotify_event header;
        std::memcpy(&header, buffer.data() + at, sizeof header);
        const char* name = buffer.data() + at + sizeof header;
        events.push_back(FileWatchEvent{changesOf(header.mask),
                                        header.len > 0 ? std::string(name, ::strnlen(name, header.len))
                                                       : std::string()});
        at += static_cast<ssize_t>(sizeof header + header.len);
      }
    }
    if (events.empty()) return;
    // The handler may end the watch (and drop its handle): `self` keeps this
    // state alive until it returns, and `active` says whether to go on.
    const bool ended = events.back().changes & FileChange::ended;
    onEvents(events);
    if (ended && self->active) {
      self->close();
    }
  }
};

FileWatch::FileWatch(FileWatch&&) noexcept = default;
FileWatch& FileWatch::operator=(FileWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
FileWatch::~FileWatch() { cancel(); }

FileWatch FileWatch::start(EventLoop& loop, const std::filesystem::path& path, FileChange changes,
                           Handler onEvents) {
  loop.checkCurrent();
  auto state = std::make_shared<State>();
  state->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify) throw FileError("cannot watch", path, errno);
  if (::inotify_add_watch(state->inotify.get(), path.c_str(), inotifyMask(changes)) < 0) {
    throw FileError("cannot watch", path, errno);
  }
  state->onEvents = std::move(onEvents);
  std::weak_ptr<State> weak = state;
  state->readable = loop.watch(state->inotify.get(), FdEvents::readable, [weak](FdEvents) {
    if (auto self = weak.lock(); self && self->active) self->drain(self);
  });
  return FileWatch(std::move(state));
}

FileWatch FileWatch::startOnDescriptor(EventLoop& loop, int fd, FileChange changes, Handler onEvents) {
  // The descriptor's entry under /proc names the open file itself, so the
  // watch lands on its inode whatever path led there.
  return start(loop, "/proc/self/fd/" + std::to_string(fd), changes, std::move(onEvents));
}

void FileWatch::cancel() {
  if (!state_) return;
  state_->close();
  state_.reset();
}

bool FileWatch::active() const { return state_ && state_->active; }

}  // namespace hx
