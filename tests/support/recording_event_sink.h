#pragma once

#include <mutex>
#include <vector>

#include "platform/input/event_sink.h"

namespace hx::test {

// An event sink that keeps every event it is given, in order.
class RecordingEventSink : public input::EventSink {
 public:
  void post(const input::InjectedEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  input::DesktopPoint pointerLocation() override { return location; }

  std::vector<input::InjectedEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

  template <class E>
  std::vector<E> taken() {
    std::vector<E> out;
    for (const auto& e : take()) {
      if (const auto* match = std::get_if<E>(&e)) out.push_back(*match);
    }
    return out;
  }

  input::DesktopPoint location{};

 private:
  std::mutex mutex_;
  std::vector<input::InjectedEvent> events_;
};

}  // namespace hx::test
