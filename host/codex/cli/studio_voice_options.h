#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hx {

// (role, text) pairs of a conversation, oldest first.
using StudioRoleTexts = std::vector<std::pair<std::string, std::string>>;

// What a voice call asks of the thread it talks in.
struct StudioVoiceOptions {
  std::string projectName;
  std::string directory;  // the project folder
  // The room's Codex thread; none starts a new one.
  std::optional<std::string> thread;
  // A name for a thread started for the call.
  std::optional<std::string> title;
  // The reasoning effort; empty leaves Codex's own.
  std::optional<std::string> effort = std::string("low");
  // The room's latest lines, for the voice model's context.
  StudioRoleTexts recentMessages;
};

}  // namespace hx
