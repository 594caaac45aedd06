#pragma once

// Writes queued messages one after another on a thread of its own, so that a
// peer that reads slowly never blocks the model loop and two messages never
// interleave. The thread keeps its own state: stop() returns at once, and the
// thread ends after the write in progress (which the owner unblocks by
// shutting the peer down).

#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace hx {

class SerialWriter {
 public:
  // Writes one message completely or throws.
  using Write = std::function<void(const std::string&)>;
  using Failure = std::function<void(std::exception_ptr)>;

  // `finish` runs on the writer's thread when it ends (closing a descriptor
  // the writer owns, for example).
  explicit SerialWriter(Write write, std::function<void()> finish = {});
  ~SerialWriter();
  SerialWriter(const SerialWriter&) = delete;
  SerialWriter& operator=(const SerialWriter&) = delete;

  // Queues a message. `onFailure` runs on the writer's thread when this write
  // fails; a message still queued at stop() is dropped without a call.
  void send(std::string bytes, Failure onFailure = {});
  // Drops what is queued and lets the thread end. Idempotent.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace hx
