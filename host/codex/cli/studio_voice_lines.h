#pragma once

// Transcript lines of a voice conversation as the room shows them: without
// the voice model's tag, and once, although the app-server may report the
// same words twice (as a finished transcript and as a session item).

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/codex/cli/studio_voice_event.h"
#include "platform/runtime/task.h"

namespace hx {

// The (role, words) of the lines a conversation showed last, oldest first.
class StudioRecentVoiceLines {
 public:
  static constexpr std::size_t kKept = 8;

  // The line to show for `text` of `role` ("user" in any case is the user,
  // every other role the assistant): the text without its voice tag, or
  // nothing when that is empty or the same role said the same words (white
  // space aside) among the last kKept lines. A line shown is remembered.
  std::optional<StudioVoiceEvent::Line> admit(std::string_view role, std::string_view text);

 private:
  std::deque<std::pair<std::string, std::string>> recent_;
};

// Shows one transcript line through `onEvent` when `recent` admits it.
Task<void> emitVoiceLine(std::string role, std::string text, StudioRecentVoiceLines& recent,
                         const StudioVoiceEventHandler& onEvent);

}  // namespace hx
