#include "platform/remotedesktop/bus_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/log.h"

namespace hx::remotedesktop_detail {

namespace {

const Logger busLog("remotedesktop");

}  // namespace

struct BusThread::State {
  std::string name;
  sd_bus* bus = nullptr;
  int wake = -1;
  std::mutex mutex;
  std::deque<std::function<void(sd_bus*)>> work;
  std::multimap<Clock::time_point, std::function<void(sd_bus*)>> timed;
  bool stopping = false;
  std::thread thread;

  void loop() {
    for (;;) {
      std::deque<std::function<void(sd_bus*)>> ready;
      Clock::time_point nextTimed = Clock::time_point::max();
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        ready.swap(work);
        const auto now = Clock::now();
        while (!timed.empty() && timed.begin()->first <= now) {
          ready.push_back(std::move(timed.begin()->second));
          timed.erase(timed.begin());
        }
        if (!timed.empty()) nextTimed = timed.begin()->first;
      }
      for (auto& item : ready) item(bus);
      int r = 0;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        busLog.warning("the session bus connection of " + name + " failed: " + std::strerror(-r));
        std::lock_guard lock(mutex);
        if (stopping) return;
      }
      std::uint64_t busTimeoutUs = UINT64_MAX;
      sd_bus_get_timeout(bus, &busTimeoutUs);
      int waitMs = -1;
      if (busTimeoutUs != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t nowUs = std::uint64_t(now.tv_sec) * 1'000'000u + std::uint64_t(now.tv_nsec) / 1000u;
        waitMs = busTimeoutUs > nowUs ? int((busTimeoutUs - nowUs + 999) / 1000) : 0;
      }
      if (nextTimed != Clock::time_point::max()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nextTimed - Clock::now()).count() + 1;
        const int timedMs = left > 0 ? int(left) : 0;
        waitMs = waitMs < 0 ? timedMs : std::min(waitMs, timedMs);
      }
      const int events = sd_bus_get_events(bus);
      pollfd fds[2] = {{sd_bus_get_fd(bus), short(events > 0 ? events : POLLIN), 0}, {wake, POLLIN, 0}};
      if (r < 0) fds[0].fd = -1;
      ::poll(fds, 2, waitMs);
      if (fds[1].revents & POLLIN) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake, &count, sizeof count);
      }
    }
  }

  void kick() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t wrote = ::write(wake, &one, sizeof one);
  }
};

BusThread::BusThread(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  const int r = sd_bus_open_user(&state_->bus);
  if (r < 0) {
    throw remotedesktop::RemoteDesktopError("Couldn't reach the session bus: " + std::string(std::strerror(-r)));
  }
  state_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  state_->thread = std::thread([state = state_.get()] { state->loop(); });
}

BusThread::~BusThread() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->kick();
  state_->thread.join();
  sd_bus_flush_close_unref(state_->bus);
  ::close(state_->wake);
}

void BusThread::post(std::function<void(sd_bus*)> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
  }
  state_->kick();
}

void BusThread::postAt(Clock::time_point at, std::function<void(sd_bus*)> work) {
  {
    std::lock_guard lock(state_->mutex);
    state_->timed.emplace(at, std::move(work));
  }
  state_->kick();
}

void check(int r, const char* const* busMessage, const std::string& what) {
  if (r >= 0) return;
  const std::string reason = busMessage != nullptr && *busMessage != nullptr ? *busMessage : std::strerror(-r);
  throw remotedesktop::RemoteDesktopError(what + " failed: " + reason);
}

}  // namespace hx::remotedesktop_detail
