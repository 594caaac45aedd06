#include "host/codex/cli/studio_voice_lines.h"

#include <algorithm>

#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"

namespace hx {

std::optional<StudioVoiceEvent::Line> StudioRecentVoiceLines::admit(std::string_view role, std::string_view text) {
  std::string shown = StudioThreadItems::strippingVoiceTag(text);
  if (shown.empty()) return std::nullopt;
  std::string speaker = Unicode::lowercased(role) == "user" ? "user" : "assistant";
  std::string words;
  for (const std::string_view word : Unicode::splitAtWhitespace(shown)) {
    if (!words.empty()) words += ' ';
    words += word;
  }
  std::pair<std::string, std::string> key(speaker, std::move(words));
  if (std::find(recent_.begin(), recent_.end(), key) != recent_.end()) return std::nullopt;
  recent_.push_back(std::move(key));
  while (recent_.size() > kKept) recent_.pop_front();
  return StudioVoiceEvent::Line{std::move(speaker), std::move(shown)};
}

Task<void> emitVoiceLine(std::string role, std::string text, StudioRecentVoiceLines& recent,
                         const StudioVoiceEventHandler& onEvent) {
  std::optional<StudioVoiceEvent::Line> line = recent.admit(role, text);
  if (!line) co_return;
  StudioVoiceEvent event{std::move(*line)};
  co_await onEvent(std::move(event));
}

}  // namespace hx
