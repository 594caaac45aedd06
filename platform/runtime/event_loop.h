#pragma once

// The host's event loop: one thread runs it; everything that lives on it (the
// model, its services, their timers) is touched only from that thread. Other
// threads hand work over with post().
//
// Two clocks drive it. EventLoop reads the real ones (CLOCK_BOOTTIME, which
// keeps counting through suspend, and the calendar clock). ManualEventLoop
// (manual_event_loop.h) keeps virtual time that moves only when a test says
// so; code written against EventLoop& cannot tell the two apart.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/base/time.h"

namespace hx {

class EventLoop;

namespace detail {
struct LoopImpl;
struct LoopAccess;
struct TimerState;
struct WatchState;
}  // namespace detail

// A pending timer. Dropping or cancelling it guarantees the callback does not
// start afterwards (when both happen on the loop's thread; from another thread
// a call that has already begun runs to its end). detach() lets it fire
// without a handle.
class [[nodiscard]] Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept;
  Timer& operator=(Timer&&) noexcept;
  ~Timer();

  void cancel();
  void detach();
  // True until the callback has started or the timer was cancelled.
  bool pending() const;

 private:
  friend struct detail::LoopImpl;
  explicit Timer(std::shared_ptr<detail::TimerState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TimerState> state_;
};

// Readiness of a file descriptor. The loop does not own the descriptor.
enum class FdEvents : unsigned { none = 0, readable = 1, writable = 2, both = 3 };
constexpr FdEvents operator|(FdEvents a, FdEvents b) {
  return static_cast<FdEvents>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(FdEvents a, FdEvents b) { return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0; }

// A level-triggered watch of one descriptor: the callback runs on the loop
// each time the descriptor is ready for one of the watched events, until the
// watch is cancelled or dropped. Create, cancel and drop it on the loop's
// thread, and drop it before closing the descriptor. One watch per
// descriptor: ask for both events in one watch when both are needed. The
// watch does not promise a non-blocking descriptor (Asio sets O_NONBLOCK only
// once it waits): an owner reading or writing on the loop calls
// setNonBlocking (fd_io.h). One blocking when watched is so when it ends.
class [[nodiscard]] FdWatch {
 public:
  FdWatch() = default;
  FdWatch(FdWatch&&) noexcept;
  FdWatch& operator=(FdWatch&&) noexcept;
  ~FdWatch();

  void cancel();
  bool active() const;

 private:
  friend class EventLoop;
  explicit FdWatch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::WatchState> state_;
};

class EventLoop {
 public:
  using Closure = std::function<void()>;

  // A loop on the real clocks. It belongs to the thread that creates it until
  // another thread calls run(). Creating a loop also ignores SIGPIPE for the
  // whole process (see ignoreBrokenPipeSignal in fd_io.h).
  EventLoop();
  virtual ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on the calling thread until stop(); that thread becomes the
  // loop's thread.
  void run();
  // Makes run() return (from any thread). A stop that comes before run()
  // makes that run() return at once.
  void stop();
  // Runs handlers until `done()` holds; false if `realLimit` of real time
  // passes first. Meant for tests and for tools that wait for one result.
  bool runUntil(const std::function<bool()>& done, Seconds realLimit = Seconds(30));
  // Runs every handler that is ready now, and those they make ready, without
  // waiting for anything.
  void runUntilIdle();

  // Queues `fn` to run on the loop. Safe from any thread; closures posted
  // from one thread run in the order they were posted.
  void post(Closure fn);

  // Time as the loop sees it.
  MonotonicTime now() const;
  WallTime wallNow() const;

  // Runs `fn` on the loop once `now()` reaches `deadline` (never earlier);
  // timers with the same deadline run in the order they were set. Safe from
  // any thread.
  Timer runAt(MonotonicTime deadline, Closure fn);
  Timer runAfter(Seconds delay, Closure fn);

  FdWatch watch(int fd, FdEvents events, std::function<void(FdEvents)> fn);

  // Whether the calling thread is the loop's thread.
  bool isCurrent() const;
  // Stops the process with a message naming the caller when called from
  // another thread: touching loop-owned state from elsewhere is a race that
  // must not go unnoticed.
  // (The caller's place comes from the builtins rather than
  // std::source_location, which clang 14 with this standard library lacks.)
  void checkCurrent(const char* file = __builtin_FILE(), int line = __builtin_LINE(),
                    const char* function = __builtin_FUNCTION()) const;

 protected:
  struct ManualClock {};
  explicit EventLoop(ManualClock);

 private:
  friend struct detail::LoopAccess;
  std::shared_ptr<detail::LoopImpl> impl_;
};

}  // namespace hx
