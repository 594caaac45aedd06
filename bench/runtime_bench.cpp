// The event loop against a bare Asio io_context in the same run:
//  - post-to-run latency: another thread posts a closure stamped with the
//    time; the loop's thread notes when it runs;
//  - timer lateness: how long after its deadline a 1 ms timer runs.
// Both report p50 and p99 in microseconds. The bare io_context is the floor:
// the loop adds its type-erased closures, its own timer queue over a
// CLOCK_BOOTTIME timerfd, and nothing else.

#include <benchmark/benchmark.h>

#include <utility>  // Boost 1.74's awaitable.hpp needs it first

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/runtime/event_loop.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double microsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Waits for the loop to note the run; the poster never has more than one
// closure in flight, so the figure is latency, not queueing.
template <class Post>
void measurePostToRun(benchmark::State& state, Post post) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  std::atomic<bool> ran{false};
  for (auto _ : state) {
    ran = false;
    const auto stamp = Clock::now();
    post([&micros, &ran, stamp] {
      micros.push_back(microsSince(stamp));
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
    }
  }
  reportPercentiles(state, micros);
}

void BM_PostToRun_EventLoop(benchmark::State& state) {
  hx::EventLoop loop;
  std::thread runner([&] { loop.run(); });
  measurePostToRun(state, [&](auto fn) { loop.post(std::move(fn)); });
  loop.stop();
  runner.join();
}
BENCHMARK(BM_PostToRun_EventLoop)->UseRealTime();

void BM_PostToRun_BareAsio(benchmark::State& state) {
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  // Like any loop with I/O (the event loop always has its timer source), it
  // waits in epoll rather than on a condition variable; an idle timer gets it
  // there.
  asio::steady_timer idle(io, std::chrono::hours(1));
  idle.async_wait([](const boost::system::error_code&) {});
  std::thread runner([&] { io.run(); });
  measurePostToRun(state, [&](auto fn) { asio::post(io, std::move(fn)); });
  idle.cancel();
  io.stop();
  runner.join();
}
BENCHMARK(BM_PostToRun_BareAsio)->UseRealTime();

constexpr auto kTimerDelay = 1ms;

void BM_TimerLateness_EventLoop(benchmark::State& state) {
  hx::EventLoop loop;
  std::vector<double> micros;
  for (auto _ : state) {
    bool fired = false;
    const auto deadline = loop.now() + kTimerDelay;
    auto timer = loop.runAt(deadline, [&] {
      micros.push_back(std::chrono::duration<double, std::micro>(hx::MonotonicClock::now() - deadline).count());
      fired = true;
    });
    loop.runUntil([&] { return fired; });
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_TimerLateness_EventLoop)->UseRealTime()->Iterations(2000);

void BM_TimerLateness_BareAsio(benchmark::State& state) {
  asio::io_context io(1);
  asio::steady_timer timer(io);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto deadline = Clock::now() + kTimerDelay;
    timer.expires_at(deadline);
    timer.async_wait([&](const boost::system::error_code&) {
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - deadline).count());
    });
    io.restart();
    io.run();
  }
  reportPercentiles(state, micros);
}
BENCHMARK(BM_TimerLateness_BareAsio)->UseRealTime()->Iterations(2000);

}  // namespace
