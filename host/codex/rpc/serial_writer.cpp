#include "host/codex/rpc/serial_writer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace hx {

struct SerialWriter::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::pair<std::string, Failure>> queue;
  bool stopped = false;
  Write write;
  std::function<void()> finish;

  void run() {
    for (;;) {
      std::pair<std::string, Failure> next;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return stopped || !queue.empty(); });
        if (stopped) break;
        next = std::move(queue.front());
        queue.pop_front();
      }
      try {
        write(next.first);
      } catch (...) {
        if (next.second) next.second(std::current_exception());
      }
    }
    if (finish) finish();
  }
};

SerialWriter::SerialWriter(Write write, std::function<void()> finish) : state_(std::make_shared<State>()) {
  state_->write = std::move(write);
  state_->finish = std::move(finish);
  std::thread([state = state_] { state->run(); }).detach();
}

SerialWriter::~SerialWriter() { stop(); }

void SerialWriter::send(std::string bytes, Failure onFailure) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->queue.emplace_back(std::move(bytes), std::move(onFailure));
  }
  state_->wake.notify_one();
}

void SerialWriter::stop() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    state_->stopped = true;
    state_->queue.clear();
  }
  state_->wake.notify_one();
}

}  // namespace hx
