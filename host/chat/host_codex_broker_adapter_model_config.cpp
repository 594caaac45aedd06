// The model-settings operations of the chat host's broker, forwarded to the
// real broker; each task keeps the broker alive across its wait.

#include <utility>

#include "host/chat/host_codex_broker_adapter.h"

namespace hx {

Task<std::optional<ProjectChatBroker::ModelConfigResult>> HostCodexBrokerAdapter::loadModelConfig(
    std::optional<CodexConfigEdit> edit) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<std::optional<ModelConfigResult>> loading = broker->loadModelConfig(std::move(edit));
  co_return co_await std::move(loading);
}

Task<ChatThreadLiveSettings> HostCodexBrokerAdapter::updateThreadSettings(std::string threadID,
                                                                          std::filesystem::path folder,
                                                                          CodexConfigEdit edit,
                                                                          std::optional<std::string> defaultModel) {
  const std::shared_ptr<HostCodexBroker> broker = broker_;
  Task<ChatThreadLiveSettings> updating =
      broker->updateThreadSettings(std::move(threadID), folder.string(), std::move(edit), std::move(defaultModel));
  co_return co_await std::move(updating);
}

}  // namespace hx
