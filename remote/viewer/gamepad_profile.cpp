#include "remote/viewer/gamepad_profile.h"

#include "core/codec/json_codec.h"

namespace hx {

const std::vector<std::string>& GamepadProfile::controls() {
  static const std::vector<std::string> names{
      "A",     "B",       "X",       "Y",        "LB",    "RB",      "LT",      "RT",
      "Menu",  "L3",      "R3",      "Up",       "Down",  "Left",    "Right",   "LS Up",
      "LS Down", "LS Left", "LS Right", "RS Up", "RS Down", "RS Left", "RS Right"};
  return names;
}

const std::map<std::string, std::string>& GamepadProfile::defaultBindings() {
  static const std::map<std::string, std::string> bindings{
      {"A", "k44"},       {"B", "k41"},       {"X", "k21"},          {"Y", "k8"},
      {"LB", "k20"},      {"RB", "k9"},       {"LT", "m1"},          {"RT", "m0"},
      {"Menu", "k41"},    {"L3", "k225"},     {"R3", "k6"},          {"Up", "k82"},
      {"Down", "k81"},    {"Left", "k80"},    {"Right", "k79"},      {"LS Up", "k26"},
      {"LS Down", "k22"}, {"LS Left", "k4"},  {"LS Right", "k7"},    {"RS Up", "up"},
      {"RS Down", "down"}, {"RS Left", "left"}, {"RS Right", "right"}};
  return bindings;
}

const std::vector<GamepadProfile::CatalogEntry>& GamepadProfile::catalog() {
  static const std::vector<CatalogEntry> entries = [] {
    std::vector<CatalogEntry> list{{"none", "None"},        {"m0", "Left click"},
                                   {"m1", "Right click"},   {"m2", "Middle click"},
                                   {"up", "Scroll up"},     {"down", "Scroll down"},
                                   {"left", "Scroll left"}, {"right", "Scroll right"}};
    // Letter A is usage 4, each following letter the next usage.
    for (int letter = 0; letter < 26; ++letter) {
      list.push_back({"k" + std::to_string(4 + letter), std::string(1, static_cast<char>('A' + letter))});
    }
    const std::vector<CatalogEntry> named{
        {"k44", "Space"},     {"k40", "Enter"},  {"k41", "Escape"},   {"k43", "Tab"},
        {"k42", "Backspace"}, {"k225", "Shift"}, {"k224", "Control"}, {"k226", "Alt"},
        {"k227", "Super"},    {"k82", "↑"},      {"k81", "↓"},        {"k80", "←"},
        {"k79", "→"}};
    list.insert(list.end(), named.begin(), named.end());
    // Zero is usage 39, after the digits 1 to 9 at 30 to 38.
    list.push_back({"k39", "0"});
    for (int digit = 1; digit <= 9; ++digit) list.push_back({"k" + std::to_string(29 + digit), std::to_string(digit)});
    for (int key = 1; key <= 12; ++key) list.push_back({"k" + std::to_string(57 + key), "F" + std::to_string(key)});
    return list;
  }();
  return entries;
}

Bytes GamepadProfile::encode() const {
  const std::string text = dumpJson(JsonObjectWriter()
                                        .put("enabled", enabled)
                                        .put("bindings", bindings)
                                        .put("deadzone", deadzone)
                                        .put("sensitivity", sensitivity)
                                        .take());
  return Bytes(text.begin(), text.end());
}

std::optional<GamepadProfile> GamepadProfile::decode(ByteView data) {
  try {
    const Json json = parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    JsonObjectReader r(json, "GamepadProfile");
    GamepadProfile profile;
    profile.enabled = r.required<bool>("enabled");
    profile.bindings = r.required<std::map<std::string, std::string>>("bindings");
    profile.deadzone = r.required<double>("deadzone");
    profile.sensitivity = r.required<double>("sensitivity");
    return profile;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace hx
