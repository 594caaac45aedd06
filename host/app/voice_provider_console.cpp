#include "host/app/voice_provider_console.h"

#include <sstream>
#include <vector>

#include "host/keychain/keychain_store.h"
#include "host/voice/voice_provider_settings.h"

namespace hx {

VoiceProviderConsole::VoiceProviderConsole(Console console, UserDefaults& defaults,
                                           std::filesystem::path dataFolder)
    : console_(std::move(console)), defaults_(defaults), dataFolder_(std::move(dataFolder)) {}

std::vector<std::pair<std::string, std::string>> VoiceProviderConsole::help() {
  return {{"voice-provider <endpoint> [model] [voice]",
           "answer calls with this speech service (wss://)"},
          {"voice-provider-key",
           "type the speech service's key (not shown, kept in Halvix's sealed key store)"},
          {"voice-provider off", "remove the speech service and its key: calls use Codex's voice"},
          {"voice-provider", "show the speech service's settings"}};
}

bool VoiceProviderConsole::command(const std::string& name, const std::string& argument) {
  if (name == "voice-provider-key" && argument.empty()) {
    console_.reply("type the key and press Enter (it is not shown)");
    console_.readHiddenLine([this](std::string key) {
      const KeychainStore keychain(dataFolder_);
      const auto refusal = VoiceProviderSettings::saveKey(keychain, key);
      console_.reply(refusal ? "error: " + *refusal : "voice provider: key saved");
    });
    return true;
  }
  if (name != "voice-provider") return false;
  if (argument.empty()) {
    show();
  } else if (argument == "off") {
    VoiceProviderSettings::removeAll(defaults_, KeychainStore(dataFolder_));
    console_.reply("voice provider: off; calls use Codex's voice");
  } else {
    std::istringstream words(argument);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    if (parts.size() > 3) {
      console_.reply("error: use voice-provider <endpoint> [model] [voice]");
      return true;
    }
    parts.resize(3);
    if (const auto refusal = VoiceProviderSettings::save(defaults_, parts[0], parts[1], parts[2])) {
      console_.reply("error: " + *refusal);
      return true;
    }
    show();
  }
  return true;
}

void VoiceProviderConsole::show() {
  const auto shown = VoiceProviderSettings::shown(defaults_, KeychainStore(dataFolder_));
  if (shown.endpoint.empty()) {
    console_.reply(std::string("voice provider: none; calls use Codex's voice") +
                   (shown.keySaved ? " (a key is saved)" : ""));
    return;
  }
  console_.reply("voice provider: " + shown.endpoint +
                 (shown.model.empty() ? "" : " model " + shown.model) +
                 (shown.voice.empty() ? "" : " voice " + shown.voice) +
                 (shown.keySaved ? ", key saved" : ", no key (use voice-provider-key)"));
}

}  // namespace hx
