#pragma once

#include <string_view>

#include "core/base/user_defaults.h"
#include "core/media/desktop_experience_preferences.h"

namespace hx {

// A viewer's experience preferences per host in the user defaults: one JSON
// record under "desktop.experience.v1." + host, with the older per-key layout
// (<legacy prefix>.quality / .frameRate / .compression) still read when that
// record is missing or unreadable.
struct DesktopPreferencesStore {
  DesktopPreferencesStore() = delete;

  static constexpr std::string_view keyPrefix = "desktop.experience.v1.";

  // Never fails: what cannot be read counts as no choice. Writes nothing back.
  static DesktopExperiencePreferences load(std::string_view host, std::string_view legacyPrefix,
                                           const UserDefaults& defaults);
  // Replaces the host's record. A failure of the user defaults to keep it
  // (UserDefaultsError) reaches the caller, so the user can be told.
  static void save(const DesktopExperiencePreferences& preferences, std::string_view host,
                   UserDefaults& defaults);
};

}  // namespace hx
