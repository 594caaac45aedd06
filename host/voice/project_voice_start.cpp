// The two voice paths of a call, each a task on the loop: Codex's own
// realtime voice on a per-job client, or a bridge to a speech service. A
// failure to start ends the call with a sentence for the user.

#include <exception>
#include <utility>

#include "host/codex/rpc/studio_errors.h"
#include "host/voice/project_voice_calls.h"
#include "platform/runtime/cancel.h"

namespace hx::voice {

namespace {

// A voice path's client, or the sentence its failed start ends the call with.
struct LaunchedClient {
  std::shared_ptr<StudioCLI> client;
  std::optional<std::string> failure;
};

Task<LaunchedClient> launchVoiceClient(EventLoop& loop, StudioCLI::Options options) {
  LaunchedClient launched;
  try {
    Task<std::shared_ptr<StudioCLI>> launch = StudioCLI::launch(loop, std::move(options));
    launched.client = co_await std::move(launch);
  } catch (const StudioLaunchError& e) {
    launched.failure = e.what();
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    launched.failure = StudioLaunchError(StudioLaunchError::Kind::launch).what();
  }
  co_return launched;
}

}  // namespace

StudioVoiceEventHandler ProjectVoiceCalls::eventHandler(const Uuid& callID, const Uuid& roomID) {
  return [weak = weak_from_this(), callID, roomID](StudioVoiceEvent event) {
    return deliverVoiceEvent(weak, std::move(event), callID, roomID);
  };
}

Task<void> ProjectVoiceCalls::deliverVoiceEvent(std::weak_ptr<ProjectVoiceCalls> weak,
                                                StudioVoiceEvent event, Uuid callID, Uuid roomID) {
  if (const auto self = weak.lock()) self->handleVoiceEvent(event, callID, roomID);
  co_return;
}

Task<void> ProjectVoiceCalls::startCodexVoice(std::weak_ptr<ProjectVoiceCalls> weak,
                                              EventLoop& loop, StudioCLI::Options client,
                                              StudioVoiceOptions options, std::string offer,
                                              Uuid callID, Uuid roomID) {
  Task<LaunchedClient> launch = launchVoiceClient(loop, std::move(client));
  LaunchedClient launched = co_await std::move(launch);
  std::shared_ptr<StudioCLI> rpc = std::move(launched.client);
  std::optional<std::string> failure = std::move(launched.failure);
  if (failure) {
    if (const auto self = weak.lock()) self->endThroughHost(callID, *failure);
    co_return;
  }
  {
    // A call that ended while the client started opens no session on the
    // user's account.
    const auto self = weak.lock();
    const auto it = self ? self->calls_.find(callID) : decltype(self->calls_)::iterator{};
    if (!self || it == self->calls_.end()) {
      rpc->close();
      if (self) self->logVoice("call ended while its Codex client started; client closed");
      co_return;
    }
    it->second.rpc = rpc;
  }
  StudioVoiceEventHandler onEvent;
  if (const auto self = weak.lock()) onEvent = self->eventHandler(callID, roomID);
  try {
    Task<void> session = rpc->startVoice(std::move(options), std::move(offer), std::move(onEvent));
    co_await std::move(session);
  } catch (const StudioVoiceError& e) {
    failure = e.message();
  } catch (const Cancelled&) {
    rpc->close();
    throw;
  } catch (const std::exception&) {
    failure = "Couldn't start voice.";
  }
  if (failure) {
    if (const auto self = weak.lock()) self->endThroughHost(callID, *failure);
  }
  rpc->close();
}

Task<void> ProjectVoiceCalls::startBridgeVoice(std::weak_ptr<ProjectVoiceCalls> weak,
                                               EventLoop& loop, std::shared_ptr<VoiceBridge> bridge,
                                               std::string offer, std::vector<RelayICE> iceServers,
                                               HostThirdPartyVoiceRuntimeConfig config,
                                               StudioVoiceOptions options,
                                               std::optional<StudioCLI::Options> client,
                                               Uuid callID, Uuid roomID) {
  std::shared_ptr<StudioCLI> rpc;
  std::optional<std::string> failure;
  if (client) {
    Task<LaunchedClient> launch = launchVoiceClient(loop, std::move(*client));
    LaunchedClient launched = co_await std::move(launch);
    rpc = std::move(launched.client);
    failure = std::move(launched.failure);
  }
  if (failure) {
    if (const auto self = weak.lock()) self->endThroughHost(callID, *failure);
    co_return;
  }
  StudioVoiceEventHandler onEvent;
  {
    const auto self = weak.lock();
    if (!self || !self->calls_.contains(callID)) {
      // Ended meanwhile: endCall stopped the bridge; the client was never
      // handed to it.
      if (rpc) rpc->close();
      if (self) self->logVoice("call ended while its bridge started; nothing started");
      co_return;
    }
    onEvent = self->eventHandler(callID, roomID);
  }
  try {
    Task<void> start = bridge->start(std::move(offer), std::move(iceServers), std::move(config),
                                     std::move(options), rpc, std::move(onEvent));
    co_await std::move(start);
  } catch (const StudioVoiceError& e) {
    failure = e.message();
  } catch (const StudioLaunchError& e) {
    failure = e.what();
  } catch (const Cancelled&) {
    bridge->stop();
    throw;
  } catch (const std::exception&) {
    failure = "Couldn't start voice. Check the computer's network.";
  }
  // endCall stops the bridge, which ends its client.
  if (failure) {
    if (const auto self = weak.lock()) self->endThroughHost(callID, *failure);
  }
}

}  // namespace hx::voice
