#include "platform/runtime/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/runtime/asio_access.h"  // first: it brings <utility> ahead of Asio
#include "platform/runtime/fd_io.h"
#include "platform/runtime/loop_access.h"
#include "platform/runtime/manual_event_loop.h"
#include "platform/runtime/unique_fd.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace hx {

namespace asio = boost::asio;

namespace {

// Durations far beyond any real wait (or NaN) are clamped rather than left to
// overflow the nanosecond count.
MonotonicTime deadlineAfter(MonotonicTime now, Seconds delay) {
  constexpr double kLimit = 1e9;  // about 31 years
  double seconds = delay.count();
  if (!(seconds > 0)) seconds = 0;
  if (seconds > kLimit) seconds = kLimit;
  return now + std::chrono::duration_cast<nanoseconds>(Seconds(seconds));
}

constexpr MonotonicTime kNever = MonotonicTime::max();

}  // namespace

namespace detail {

struct TimerState {
  std::weak_ptr<LoopImpl> loop;
  std::pair<MonotonicTime, std::uint64_t> key;
  // Cleared by whichever comes first: the call or the cancellation.
  std::atomic<bool> pending{true};
};

struct WatchState : std::enable_shared_from_this<WatchState> {
  WatchState(asio::io_context& io, int fd, FdEvents events, std::function<void(FdEvents)> fn)
      : io(io), descriptor(io), fd(fd), events(events), fn(std::move(fn)) {}

  asio::io_context& io;
  asio::posix::stream_descriptor descriptor;
  int fd;
  FdEvents events;
  std::function<void(FdEvents)> fn;
  bool active = true;
  bool wasBlocking = false;

  void start() {
    const int flags = ::fcntl(fd, F_GETFL);
    wasBlocking = flags >= 0 && (flags & O_NONBLOCK) == 0;
    // A descriptor epoll cannot watch (a regular file) is accepted and counts
    // as always ready, as poll() sees it; a second watch of one descriptor
    // throws here.
    descriptor.assign(fd);
    if (events & FdEvents::readable) arm(FdEvents::readable);
    if (events & FdEvents::writable) arm(FdEvents::writable);
  }

  // Asio's reactor is edge-triggered: a readiness that came while no wait
  // was queued would be lost. Asking poll() first turns it into the level-
  // triggered watch callers expect; on one thread nothing slips in between,
  // since epoll keeps later edges until the reactor next looks.
  void arm(FdEvents which) {
    pollfd p{fd, static_cast<short>(which & FdEvents::readable ? POLLIN : POLLOUT), 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    auto self = shared_from_this();
    if (ready > 0) {
      asio::post(io, [self, which] { self->fire(which, {}); });
      return;
    }
    descriptor.async_wait(which & FdEvents::readable ? asio::posix::descriptor_base::wait_read
                                                      : asio::posix::descriptor_base::wait_write,
                          [self, which](const boost::system::error_code& ec) { self->fire(which, ec); });
  }

  void fire(FdEvents which, const boost::system::error_code& ec) {
    if (!active) return;
    if (ec && ec != asio::error::operation_not_supported) return;
    fn(which);
    if (active) arm(which);
  }

  void cancel() {
    if (!active) return;
    active = false;
    boost::system::error_code ec;
    if (descriptor.is_open()) {
      descriptor.cancel(ec);
      descriptor.release();
    }
    // Asio made it non-blocking for the watch; its owner may go on with
    // blocking I/O.
    if (wasBlocking) setNonBlocking(fd, false);
  }
};

struct TimerEntry {
  std::shared_ptr<TimerState> state;
  EventLoop::Closure fn;
};

struct LoopImpl : std::enable_shared_from_this<LoopImpl> {
  explicit LoopImpl(bool manual) : manual(manual) {
    io.emplace(1);
    work.emplace(io->get_executor());
    owner = std::this_thread::get_id();
  }

  const bool manual;
  std::optional<asio::io_context> io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<std::thread::id> owner;

  mutable std::mutex mutex;  // guards everything below
  std::map<std::pair<MonotonicTime, std::uint64_t>, TimerEntry> timers;
  std::uint64_t nextSeq = 0;
  MonotonicTime virtualNow;
  WallTime virtualWall;
  MonotonicTime armedFor = kNever;
  std::unordered_set<void*> roots;
  std::unordered_map<std::uint64_t, std::shared_ptr<void>> adopted;
  std::uint64_t nextAdopted = 0;

  // Real clock only: a CLOCK_BOOTTIME timerfd armed for the earliest
  // deadline, with an absolute time so that a suspend cannot make it late.
  UniqueFd timerFd;
  std::shared_ptr<WatchState> timerWatch;

  MonotonicTime now() const {
    if (!manual) return MonotonicClock::now();
    std::lock_guard lock(mutex);
    return virtualNow;
  }

  void startRealTimer() {
    timerFd.reset(::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC));
    if (!timerFd) throw std::system_error(errno, std::generic_category(), "timerfd_create");
    timerWatch = std::make_shared<WatchState>(*io, timerFd.get(), FdEvents::readable,
                                              [this](FdEvents) { onTimerFd(); });
    timerWatch->start();
  }

  // Called with `mutex` held.
  void armLocked(MonotonicTime deadline) {
    if (manual || deadline == armedFor) return;
    armedFor = deadline;
    itimerspec spec{};
    if (deadline != kNever) {
      const auto ns = deadline.time_since_epoch().count();
      spec.it_value.tv_sec = ns / 1'000'000'000;
      spec.it_value.tv_nsec = ns % 1'000'000'000;
      // An all-zero it_value disarms; a deadline at the clock's origin is
      // long past anyway.
      if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(timerFd.get(), TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void onTimerFd() {
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto n = ::read(timerFd.get(), &expirations, sizeof expirations);
    runDue(MonotonicClock::now());
    std::lock_guard lock(mutex);
    armedFor = MonotonicTime::min();  // force a fresh arm
    armLocked(timers.empty() ? kNever : timers.begin()->first.first);
  }

  // Runs the timers due at `now` that exist now, in deadline order; those
  // they set run on a later turn, so a timer that re-arms itself at once
  // cannot starve I/O.
  void runDue(MonotonicTime now) {
    std::vector<TimerEntry> due;
    {
      std::lock_guard lock(mutex);
      auto end = timers.upper_bound({now, std::numeric_limits<std::uint64_t>::max()});
      for (auto it = timers.begin(); it != end; ++it) due.push_back(std::move(it->second));
      timers.erase(timers.begin(), end);
    }
    for (auto& entry : due) {
      if (entry.state->pending.exchange(false)) entry.fn();
    }
  }

  Timer add(MonotonicTime deadline, EventLoop::Closure fn) {
    auto state = std::make_shared<TimerState>();
    state->loop = weak_from_this();
    std::lock_guard lock(mutex);
    state->key = {deadline, nextSeq++};
    timers.emplace(state->key, TimerEntry{state, std::move(fn)});
    if (deadline < armedFor) armLocked(deadline);
    return Timer(state);
  }

  void cancel(TimerState& state) {
    EventLoop::Closure doomed;  // destroyed outside the lock: it may own timers
    std::lock_guard lock(mutex);
    auto it = timers.find(state.key);
    if (it == timers.end()) return;
    doomed = std::move(it->second.fn);
    timers.erase(it);
  }

  void runUntilIdle() {
    if (io->stopped()) io->restart();
    while (io->poll() > 0) {
    }
  }

  // Frees what still hangs on the loop, in an order where everything freed
  // can still reach a working loop.
  void shutdown() {
    // A frame's destructors may spawn again; those frames go too.
    for (;;) {
      std::vector<void*> frames;
      {
        std::lock_guard lock(mutex);
        frames.assign(roots.begin(), roots.end());
        roots.clear();
      }
      if (frames.empty()) break;
      for (void* frame : frames) std::coroutine_handle<>::from_address(frame).destroy();
    }
    if (timerWatch) timerWatch->cancel();
    timerWatch.reset();  // Asio objects go before their io_context
    releaseHeld();
    work.reset();
    io.reset();
    releaseHeld();
  }

  void releaseHeld() {
    for (;;) {
      std::unordered_map<std::uint64_t, std::shared_ptr<void>> objects;
      std::map<std::pair<MonotonicTime, std::uint64_t>, TimerEntry> entries;
      {
        std::lock_guard lock(mutex);
        objects.swap(adopted);
        entries.swap(timers);
      }
      if (objects.empty() && entries.empty()) return;
    }
  }
};

LoopImpl& LoopAccess::impl(EventLoop& loop) { return *loop.impl_; }

void LoopAccess::addRoot(EventLoop& loop, std::coroutine_handle<> root) {
  auto& i = impl(loop);
  std::lock_guard lock(i.mutex);
  i.roots.insert(root.address());
}

void LoopAccess::removeRoot(EventLoop& loop, std::coroutine_handle<> root) {
  auto& i = impl(loop);
  std::lock_guard lock(i.mutex);
  i.roots.erase(root.address());
}

std::uint64_t LoopAccess::adopt(EventLoop& loop, std::shared_ptr<void> object) {
  auto& i = impl(loop);
  std::lock_guard lock(i.mutex);
  const auto id = i.nextAdopted++;
  i.adopted.emplace(id, std::move(object));
  return id;
}

void LoopAccess::disown(EventLoop& loop, std::uint64_t id) {
  std::shared_ptr<void> doomed;
  auto& i = impl(loop);
  std::lock_guard lock(i.mutex);
  if (auto it = i.adopted.find(id); it != i.adopted.end()) {
    doomed = std::move(it->second);
    i.adopted.erase(it);
  }
}

asio::io_context& ioContext(EventLoop& loop) { return *LoopAccess::impl(loop).io; }

}  // namespace detail

// Timer

Timer::Timer(Timer&& other) noexcept = default;
Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
Timer::~Timer() { cancel(); }

void Timer::cancel() {
  if (!state_) return;
  auto state = std::move(state_);
  if (!state->pending.exchange(false)) return;
  if (auto loop = state->loop.lock()) loop->cancel(*state);
}

void Timer::detach() { state_.reset(); }

bool Timer::pending() const { return state_ && state_->pending.load(); }

// FdWatch

FdWatch::FdWatch(FdWatch&& other) noexcept = default;
FdWatch& FdWatch::operator=(FdWatch&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}
FdWatch::~FdWatch() { cancel(); }

void FdWatch::cancel() {
  if (!state_) return;
  state_->cancel();
  state_.reset();
}

bool FdWatch::active() const { return state_ && state_->active; }

// EventLoop

EventLoop::EventLoop() : impl_(std::make_shared<detail::LoopImpl>(false)) {
  ignoreBrokenPipeSignal();
  impl_->startRealTimer();
}

EventLoop::EventLoop(ManualClock) : impl_(std::make_shared<detail::LoopImpl>(true)) { ignoreBrokenPipeSignal(); }

EventLoop::~EventLoop() { impl_->shutdown(); }

void EventLoop::run() {
  impl_->owner = std::this_thread::get_id();
  impl_->io->run();
  impl_->io->restart();
}

void EventLoop::stop() { impl_->io->stop(); }

bool EventLoop::runUntil(const std::function<bool()>& done, Seconds realLimit) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::duration_cast<nanoseconds>(realLimit);
  auto& io = *impl_->io;
  if (io.stopped()) io.restart();
  while (!done()) {
    const auto left = limit - std::chrono::steady_clock::now();
    if (left <= left.zero()) return false;
    io.run_one_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    if (io.stopped()) io.restart();
  }
  return true;
}

void EventLoop::runUntilIdle() { impl_->runUntilIdle(); }

void EventLoop::post(Closure fn) { asio::post(*impl_->io, std::move(fn)); }

MonotonicTime EventLoop::now() const { return impl_->now(); }

WallTime EventLoop::wallNow() const {
  if (!impl_->manual) return WallTime::now();
  std::lock_guard lock(impl_->mutex);
  return impl_->virtualWall;
}

Timer EventLoop::runAt(MonotonicTime deadline, Closure fn) { return impl_->add(deadline, std::move(fn)); }

Timer EventLoop::runAfter(Seconds delay, Closure fn) { return impl_->add(deadlineAfter(now(), delay), std::move(fn)); }

FdWatch EventLoop::watch(int fd, FdEvents events, std::function<void(FdEvents)> fn) {
  checkCurrent();
  auto state = std::make_shared<detail::WatchState>(*impl_->io, fd, events, std::move(fn));
  state->start();
  return FdWatch(std::move(state));
}

bool EventLoop::isCurrent() const { return impl_->owner.load() == std::this_thread::get_id(); }

void EventLoop::checkCurrent(const char* file, int line, const char* function) const {
  if (isCurrent()) return;
  std::fprintf(stderr, "%s:%d: %s called off its event loop's thread\n", file, line, function);
  std::abort();
}

// ManualEventLoop

ManualEventLoop::ManualEventLoop(MonotonicTime start, WallTime wallStart) : EventLoop(ManualClock{}) {
  auto& impl = detail::LoopAccess::impl(*this);
  impl.virtualNow = start;
  impl.virtualWall = wallStart;
}

void ManualEventLoop::advance(Seconds delta) { advanceTo(deadlineAfter(now(), delta)); }

void ManualEventLoop::advanceTo(MonotonicTime target) {
  auto& impl = detail::LoopAccess::impl(*this);
  impl.runUntilIdle();
  for (;;) {
    detail::TimerEntry entry;
    {
      std::lock_guard lock(impl.mutex);
      if (impl.timers.empty() || impl.timers.begin()->first.first > target) break;
      auto first = impl.timers.begin();
      const MonotonicTime deadline = first->first.first;
      if (deadline > impl.virtualNow) {
        impl.virtualWall = impl.virtualWall + (deadline - impl.virtualNow);
        impl.virtualNow = deadline;
      }
      entry = std::move(first->second);
      impl.timers.erase(first);
    }
    if (entry.state->pending.exchange(false)) entry.fn();
    impl.runUntilIdle();
  }
  std::lock_guard lock(impl.mutex);
  if (target > impl.virtualNow) {
    impl.virtualWall = impl.virtualWall + (target - impl.virtualNow);
    impl.virtualNow = target;
  }
}

void ManualEventLoop::setWallNow(WallTime wall) {
  auto& impl = detail::LoopAccess::impl(*this);
  std::lock_guard lock(impl.mutex);
  impl.virtualWall = wall;
}

std::optional<MonotonicTime> ManualEventLoop::nextDeadline() const {
  auto& impl = detail::LoopAccess::impl(const_cast<ManualEventLoop&>(*this));
  std::lock_guard lock(impl.mutex);
  if (impl.timers.empty()) return std::nullopt;
  return impl.timers.begin()->first.first;
}

std::size_t ManualEventLoop::pendingTimers() const {
  auto& impl = detail::LoopAccess::impl(const_cast<ManualEventLoop&>(*this));
  std::lock_guard lock(impl.mutex);
  return impl.timers.size();
}

}  // namespace hx
