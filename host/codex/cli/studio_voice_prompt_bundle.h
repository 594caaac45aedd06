#pragma once

// What a voice call tells the speech model when it starts: its system prompt,
// the instructions Codex gets as voice starts and ends, and the conversation
// it opens with (a background note on the workspace, then the latest lines
// of the room). The texts are the voice model's instructions and go out as
// they are written here.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_fwd.h"
#include "host/codex/cli/studio_voice_options.h"

namespace hx {

struct StudioVoiceInitialItem {
  std::string role;
  std::string text;
  friend bool operator==(const StudioVoiceInitialItem&, const StudioVoiceInitialItem&) = default;
};

struct StudioVoicePromptBundle {
  std::string prompt;
  std::string startInstructions;
  std::string endInstructions;
  std::vector<StudioVoiceInitialItem> initialItems;

  // Entries of the workspace named in the background note.
  static constexpr std::size_t kListedEntries = 30;
  // A README excerpt: the file's first bytes, then at most this many
  // characters of them.
  static constexpr std::size_t kReadmeBytes = 1200;
  static constexpr std::size_t kReadmeCharacters = 800;
  // Recent messages considered, characters kept of each, characters of all.
  static constexpr std::size_t kRecentMessages = 16;
  static constexpr std::size_t kMessageCharacters = 1200;
  static constexpr std::size_t kMessageBudget = 10000;

  // `resumed`: the call continues a thread that existed before it.
  static StudioVoicePromptBundle make(const StudioVoiceOptions& options, bool resumed,
                                      const StudioRoleTexts& recentMessages);
  // The params of "thread/realtime/start" for `threadID` with the device's
  // SDP offer: the version, the transport, the bundle's texts and items.
  static Json realtimeStartParams(const StudioVoiceOptions& options, std::string_view threadID,
                                  std::string_view offer, bool resumed, const StudioRoleTexts& recentMessages);

  // The developer note that opens the conversation: project, folder, git
  // HEAD, the first entries of the folder and a README excerpt. Files are
  // read only when they are regular files inside the folder (a FIFO or a
  // link leading out of it is passed over); what cannot be read is left out.
  static std::string backgroundContext(std::string_view projectName, const std::filesystem::path& directory,
                                       bool resumed);
  // The note, then the newest user and assistant messages that fit the
  // budget, oldest first.
  static std::vector<StudioVoiceInitialItem> initialItemsFor(std::string_view projectName,
                                                          const std::filesystem::path& directory, bool resumed,
                                                          const StudioRoleTexts& recentMessages);

  // The branch the workspace's .git/HEAD names, or the first 12 characters
  // of a detached commit; nothing for a HEAD that is missing, not a regular
  // file inside the folder (a worktree's ".git" file), or under 7 characters.
  static std::optional<std::string> gitHead(const std::filesystem::path& directory);
};

}  // namespace hx
