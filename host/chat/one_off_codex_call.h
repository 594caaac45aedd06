#pragma once

// Codex clients the chat host starts for a single call (a history read, a
// room opening, a settings write) live only for that call.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/time.h"
#include "host/codex/cli/studio_cli.h"
#include "platform/runtime/task.h"

namespace hx::chat {

// Awaits `call`, a call of `client`, under a watchdog that closes the client
// after `limit` (which fails a call that hangs), then closes the client
// whatever the outcome; the call's failure is rethrown.
template <class T>
Task<T> closeAfterCall(std::shared_ptr<StudioCLI> client, Seconds limit, Task<T> call) {
  Timer watchdog = client->closeAfter(limit);
  std::optional<T> result;
  std::exception_ptr failure;
  try {
    result = co_await std::move(call);
  } catch (...) {
    failure = std::current_exception();
  }
  watchdog.cancel();
  client->close();
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace hx::chat
