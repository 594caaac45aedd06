#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/json_fwd.h"

namespace hx {

// A turn's accumulated file changes as one patch text, with a revision that
// grows by 1 with every new patch of the turn. The latest patch of each turn
// is kept in a file of its own, so that history read later shows the turn's
// changes; the file bears the id of the turn's "changes" line.
struct StudioTurnPatch {
  std::string text;
  std::int64_t revision = 0;

  Json toJson() const;
  static StudioTurnPatch fromJson(const Json& json);

  // <data>/Halvix/TurnChanges, where `data` is the host's data folder.
  static std::filesystem::path folder(const std::filesystem::path& data);
  // The folder's file named by the upper-case id of the turn's "changes" line.
  static std::filesystem::path fileURL(const std::filesystem::path& data, std::string_view threadID,
                                       std::string_view turnID);
  // Replaces the turn's stored patch as a whole (whatever its revision),
  // creating missing folders owner-only. Throws FileError.
  static void save(const std::filesystem::path& data, std::string_view threadID, std::string_view turnID,
                   const StudioTurnPatch& patch);
  // Nothing when no patch is stored or the file cannot be read or decoded.
  static std::optional<StudioTurnPatch> load(const std::filesystem::path& data, std::string_view threadID,
                                             std::string_view turnID);

  friend bool operator==(const StudioTurnPatch&, const StudioTurnPatch&) = default;
};

}  // namespace hx
