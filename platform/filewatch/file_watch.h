#pragma once

// Changes to a file or a folder, reported on an event loop (inotify). A
// FileWatch is the one handle of its watch: dropping or cancelling it ends
// the watch and closes what it opened, so an owner that stops and starts
// again can never end the new watch by mistake.
//
// Each watch holds an inotify instance of its own (the system allows a user
// 128 by default); owners keep one per thing they follow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace hx {

class EventLoop;

// What changed, as bits.
enum class FileChange : std::uint32_t {
  none = 0,
  modified = 1u << 0,      // written to, extended or truncated
  created = 1u << 1,       // an entry appeared in the watched folder
  deleted = 1u << 2,       // an entry of the watched folder was removed
  movedFrom = 1u << 3,     // an entry was renamed out of the watched folder (or within it)
  movedTo = 1u << 4,       // an entry was renamed into the watched folder (or within it)
  deletedSelf = 1u << 5,   // the watched object itself was removed
  movedSelf = 1u << 6,     // the watched object itself was renamed
  // Always reported, never asked for:
  ended = 1u << 7,         // the system ended the watch (object gone, file system unmounted)
  overflowed = 1u << 8,    // changes were lost; look at the whole object again
};

constexpr FileChange operator|(FileChange a, FileChange b) {
  return static_cast<FileChange>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool operator&(FileChange a, FileChange b) {
  return (static_cast<std::uint32_t>(a) & static_cast<std::uint32_t>(b)) != 0;
}

struct FileWatchEvent {
  FileChange changes = FileChange::none;
  // For a folder, the entry the change concerns; empty for the watched object.
  std::string name;
  friend bool operator==(const FileWatchEvent&, const FileWatchEvent&) = default;
};

class [[nodiscard]] FileWatch {
 public:
  // Every event read in one go, in the order the system reported them.
  using Handler = std::function<void(const std::vector<FileWatchEvent>&)>;

  FileWatch() = default;
  FileWatch(FileWatch&&) noexcept;
  FileWatch& operator=(FileWatch&&) noexcept;
  ~FileWatch();

  // Watches the file or folder at `path` (a link is followed) for `changes`;
  // `onEvents` runs on `loop` until the watch ends. Call on the loop's
  // thread. Throws FileError when the system refuses (no such path, no
  // instance left).
  static FileWatch start(EventLoop& loop, const std::filesystem::path& path, FileChange changes,
                         Handler onEvents);
  // The same for the file `fd` has open, whatever its name is now or
  // becomes: renaming or replacing the path does not move the watch.
  static FileWatch startOnDescriptor(EventLoop& loop, int fd, FileChange changes, Handler onEvents);

  // Ends the watch; no handler call starts afterwards. Call on the loop's
  // thread (also from inside the handler).
  void cancel();
  bool active() const;

 private:
  struct State;
  explicit FileWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace hx
