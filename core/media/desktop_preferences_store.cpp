#include "core/media/desktop_preferences_store.h"

#include <string>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

std::string recordKey(std::string_view host) {
  return std::string(DesktopPreferencesStore::keyPrefix) + std::string(host);
}

std::optional<DesktopExperiencePreferences> decodeRecord(const Bytes& data) {
  try {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    return decodeJson<DesktopExperiencePreferences>(text);
  } catch (const DecodeError&) {
    return std::nullopt;  // an unreadable record falls back to the older layout
  }
}

template <class E>
std::optional<E> legacyRaw(const UserDefaults& defaults, const std::string& key) {
  const std::optional<std::string> raw = defaults.string(key);
  if (!raw) return std::nullopt;
  return fromRawValue<E>(std::string_view(*raw));
}

}  // namespace

DesktopExperiencePreferences DesktopPreferencesStore::load(std::string_view host,
                                                           std::string_view legacyPrefix,
                                                           const UserDefaults& defaults) {
  if (const std::optional<Bytes> data = defaults.data(recordKey(host))) {
    if (auto preferences = decodeRecord(*data)) return *preferences;
  }
  const std::string prefix(legacyPrefix);
  DesktopExperiencePreferences preferences{.mode = DesktopExperienceMode::automatic};
  preferences.quality = legacyRaw<Quality>(defaults, prefix + ".quality");
  switch (defaults.integer(prefix + ".frameRate").value_or(0)) {
    case 60:
      preferences.frameRate = VideoFrameRate::high;
      break;
    case 30:
      preferences.frameRate = VideoFrameRate::standard;
      break;
    case 15:
      preferences.frameRate = VideoFrameRate::low;
      break;
    default:
      break;
  }
  preferences.compression = legacyRaw<VideoCompression>(defaults, prefix + ".compression");
  return preferences;
}

void DesktopPreferencesStore::save(const DesktopExperiencePreferences& preferences,
                                   std::string_view host, UserDefaults& defaults) {
  const std::string text = encodeJson(preferences);
  defaults.setData(recordKey(host), Bytes(text.begin(), text.end()));
}

}  // namespace hx
