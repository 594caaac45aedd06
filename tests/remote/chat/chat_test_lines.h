#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/chat/chat_line.h"

namespace hx::test {

// A line with a new id, dated `date` seconds after 2001.
inline ChatLine chatLine(std::string role, std::string text, double date,
                         std::optional<std::string> turn = std::nullopt, std::int64_t sequence = 0) {
  return ChatLine{.id = Uuid::random(),
                  .role = std::move(role),
                  .text = std::move(text),
                  .date = WallTime::fromReferenceSeconds(date),
                  .codexTurnID = std::move(turn),
                  .turnSequence = sequence};
}

}  // namespace hx::test
