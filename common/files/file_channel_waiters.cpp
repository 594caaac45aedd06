#include "common/files/file_channel_waiters.h"

#include <utility>

#include "core/protocol/connection_fault.h"

namespace hx {

FileChannelWaiters::FileChannelWaiters(EventLoop& loop) : loop_(loop) {}

FileChannelWaiters::~FileChannelWaiters() { failAll(Cancelled()); }

Task<void> FileChannelWaiters::wait(Seconds timeout, std::string timeoutMessage) {
  const CancelToken token = co_await currentCancelToken();
  token.throwIfCancelled();

  const Uuid key = Uuid::random();
  const std::shared_ptr<Table> table = pending_;
  Completion<void> completion;
  table->emplace(key, completion);
  const Timer timer =
      loop_.runAfter(timeout, [weak = std::weak_ptr<Table>(table), key,
                               message = std::move(timeoutMessage)] {
        const auto table = weak.lock();
        if (!table) return;
        if (auto entry = table->extract(key)) {
          entry.mapped().fail(ConnectionFault::unavailable(message));
        }
      });
  try {
    co_await completion;
  } catch (const Cancelled&) {
    table->erase(key);
    throw;
  }
}

void FileChannelWaiters::resumeAll() {
  Table taken = std::exchange(*pending_, {});
  for (auto& [key, completion] : taken) completion.resolve();
}

void FileChannelWaiters::failAll(std::exception_ptr error) {
  Table taken = std::exchange(*pending_, {});
  for (auto& [key, completion] : taken) completion.fail(error);
}

}  // namespace hx
