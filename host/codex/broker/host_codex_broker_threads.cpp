// The threads rooms retain, counted here and handed to the subscriptions to
// follow; rename and archive.

#include <exception>
#include <memory>
#include <utility>

#include "core/base/error_text.h"
#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "host/codex/broker/host_codex_broker.h"
#include "host/codex/rpc/codex_request_params.h"
#include "host/codex/rpc/studio_errors.h"

namespace hx {
namespace {

using TransportPtr = std::shared_ptr<CodexRPCTransport>;

// Thread names are cut to this many user-perceived characters.
constexpr std::size_t kThreadNameCharacters = 60;

}  // namespace

void HostCodexBroker::retainThread(const std::string& threadID,
                                   const std::optional<std::string>& cwd) {
  loop_.checkCurrent();
  if (threadID.empty()) return;
  connection_->resume();
  const std::optional<std::string> effective = retention_.retain(threadID, cwd);
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  spawn(loop_, "codex subscribe retained thread", [weak, threadID, effective]() -> Task<void> {
    std::optional<Task<void>> subscribing;
    {
      const auto self = weak.lock();
      if (!self) co_return;
      subscribing.emplace(
          self->subscriptions_->subscribeRetainedThreadIfShared(threadID, effective));
    }
    co_await std::move(*subscribing);
  });
}

void HostCodexBroker::releaseThread(const std::string& threadID) {
  loop_.checkCurrent();
  if (threadID.empty() || !retention_.release(threadID)) return;
  if (!connection() || !connection()->isShared()) return;
  std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  spawn(loop_, "codex release thread", [weak, threadID]() -> Task<void> {
    std::optional<Task<void>> unsubscribing;
    {
      const auto self = weak.lock();
      // Retained again meanwhile: the subscription is needed after all.
      if (!self || self->retention_.isRetained(threadID)) co_return;
      const ThreadState* state = self->threads_.find(threadID);
      // A running turn or queued submissions keep the subscription.
      if (state == nullptr || !state->subscribed || state->activeTurnID || !state->queue.empty())
        co_return;
      unsubscribing.emplace(self->subscriptions_->unsubscribeThread(threadID));
    }
    co_await std::move(*unsubscribing);
  });
}

Task<void> HostCodexBroker::renameThread(std::string threadID, std::string title) {
  loop_.checkCurrent();
  const std::string trimmed(Unicode::trimWhitespaceAndNewlines(title));
  if (threadID.empty() || trimmed.empty()) co_return;
  const std::string name = Unicode::prefixOfGraphemes(trimmed, kThreadNameCharacters);
  const TransportPtr transport = co_await ensureConnection();
  co_await transport->call("thread/name/set", CodexRequestParams::threadName(threadID, name));
}

Task<void> HostCodexBroker::archiveThread(std::string threadID) {
  loop_.checkCurrent();
  const std::weak_ptr<HostCodexBroker> weak = weak_from_this();
  if (threadID.empty()) co_return;

  // Forgotten here before anything is sent: the user's prompts for the
  // thread disappear even when the server cannot be reached.
  bool wasSubscribed = false;
  std::optional<std::string> runningTurn;
  subscriptions_->stopRolloutWatcher(threadID);
  if (ThreadState* state = threads_.find(threadID)) {
    wasSubscribed = state->subscribed;
    runningTurn = state->activeTurnID;
  }
  queue_->forget(threadID);
  threads_.erase(threadID);
  retention_.forget(threadID);
  closePendingApprovals(threadID, std::nullopt, std::nullopt);

  const TransportPtr transport = co_await ensureConnection();
  if (weak.expired()) co_return;
  if (wasSubscribed) {
    if (runningTurn && !runningTurn->empty()) {
      try {
        co_await transport->call("turn/interrupt", CodexRequestParams::turnInterrupt(threadID, *runningTurn));
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // The archive ends the turn anyway.
      }
    }
    try {
      co_await transport->call("thread/unsubscribe", CodexRequestParams::thread(threadID));
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
    }
    if (weak.expired()) co_return;
  }
  retention_.detachExternal(threadID);

  std::optional<StudioCLIError> refused;
  try {
    co_await transport->call("thread/archive", CodexRequestParams::thread(threadID));
    co_return;
  } catch (const StudioCLIError& error) {
    refused = error;
  }
  if (StudioErrors::isMissingThreadError(refused->code(), refused->message())) co_return;
  if (!StudioErrors::isMethodNotFound(*refused, "thread/archive")) throw *refused;
  // A server without archiving deletes the thread instead.
  std::optional<StudioCLIError> deleteRefused;
  try {
    co_await transport->call("thread/delete", CodexRequestParams::thread(threadID));
    co_return;
  } catch (const StudioCLIError& error) {
    deleteRefused = error;
  }
  if (StudioErrors::isMissingThreadError(deleteRefused->code(), deleteRefused->message()))
    co_return;
  throw *deleteRefused;
}

}  // namespace hx
