#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/codec/json_fwd.h"

namespace hx {

// One entry of the compatibility list shipped with Halvix: a system build
// and display setup on which remote unlock was tested.
struct LockedUseCertification {
  std::string osBuild;
  std::string displayProfile;
  // The version of the locked-use programs the entry was tested with.
  std::int64_t componentVersion = 0;
  // Which test certified it; never empty in a valid entry.
  std::string evidence;

  static constexpr std::int64_t currentComponentVersion = 1;
  // What the host shows and sends when this computer is not certified.
  static constexpr std::string_view unsupportedReason =
      "This computer doesn't support remote unlock yet.";
  // The list's file name, in the system-wide place and among Halvix's
  // resources.
  static constexpr std::string_view listFileName = "LockedUseCompatibility.json";

  // Whether the list (`listJson`, a JSON array of entries) certifies this
  // computer: the first entry with this build whose display profile
  // matches, at the current version, with evidence. A list that does not
  // read whole certifies nothing. The display profile is asked for only
  // once an entry's build matches; without `comparesDisplayProfile` any
  // profile matches (for a reader that sees no display).
  static bool certifies(std::string_view listJson, const std::string& osBuild,
                        const std::function<std::string()>& displayProfile, bool comparesDisplayProfile = true);

  Json toJson() const;
  static LockedUseCertification fromJson(const Json& json);
  friend bool operator==(const LockedUseCertification&, const LockedUseCertification&) = default;
};

}  // namespace hx
