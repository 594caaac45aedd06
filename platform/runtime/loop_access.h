#pragma once

// Runtime-internal hooks into EventLoop (used by tasks and child processes);
// not for other code.

#include <coroutine>
#include <cstdint>
#include <memory>

namespace hx {
class EventLoop;
namespace detail {

struct LoopImpl;

struct LoopAccess {
  static LoopImpl& impl(EventLoop& loop);
  // Coroutine frames of spawned tasks; those still suspended when the loop
  // goes are destroyed with it.
  static void addRoot(EventLoop& loop, std::coroutine_handle<> root);
  static void removeRoot(EventLoop& loop, std::coroutine_handle<> root);
  // Keeps `object` alive until disowned or until the loop goes.
  static std::uint64_t adopt(EventLoop& loop, std::shared_ptr<void> object);
  static void disown(EventLoop& loop, std::uint64_t id);
};

}  // namespace detail
}  // namespace hx
