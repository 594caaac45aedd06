#include "core/media/desktop_preferences_store.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/codec/json_codec.h"
#include "platform/defaults/json_file_user_defaults.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

using Mode = DesktopExperienceMode;
using Preferences = DesktopExperiencePreferences;

constexpr std::string_view testHost = "host-1";
constexpr std::string_view legacyKey = "legacy.host-1";

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class DesktopPreferencesStoreTest : public testing::Test {
 protected:
  test::TempFolder folder;
  JsonFileUserDefaults defaults{folder / JsonFileUserDefaults::fileName};
};

TEST(DesktopPreferencesStore, LoadsTheCurrentRecordElseTheOlderKeys) {
  const auto legacyRetina60Hevc = [](UserDefaults& d) {
    d.setString("legacy.host-1.quality", "retina");
    d.setInteger("legacy.host-1.frameRate", 60);
    d.setString("legacy.host-1.compression", "hevc");
  };
  struct Row {
    std::string_view name;
    std::function<void(UserDefaults&)> store;
    Preferences expected;
  };
  const Row rows[] = {
      {"nothing stored", [](UserDefaults&) {}, {.mode = Mode::automatic}},
      {"current record wins over older keys",
       [&](UserDefaults& d) {
         legacyRetina60Hevc(d);
         d.setData("desktop.experience.v1.host-1", toBytes(R"({"mode":"economy"})"));
       },
       {.mode = Mode::economy}},
      {"undecodable record falls back",
       [&](UserDefaults& d) {
         legacyRetina60Hevc(d);
         d.setData("desktop.experience.v1.host-1", toBytes(R"({"mode":"text","frameRate":45})"));
       },
       {Mode::automatic, Quality::retina, VideoFrameRate::high, VideoCompression::hevc}},
      {"record that is not JSON falls back",
       [&](UserDefaults& d) {
         d.setData("desktop.experience.v1.host-1", toBytes("\x01garbage"));
         d.setInteger("legacy.host-1.frameRate", 15);
       },
       {.mode = Mode::automatic, .frameRate = VideoFrameRate::low}},
      {"record under another kind falls back",
       [&](UserDefaults& d) {
         d.setString("desktop.experience.v1.host-1", R"({"mode":"text"})");
         d.setInteger("legacy.host-1.frameRate", 30);
       },
       {.mode = Mode::automatic, .frameRate = VideoFrameRate::standard}},
      {"older keys only",
       legacyRetina60Hevc,
       {Mode::automatic, Quality::retina, VideoFrameRate::high, VideoCompression::hevc}},
      {"older values that name nothing",
       [](UserDefaults& d) {
         d.setString("legacy.host-1.quality", "ultra");
         d.setInteger("legacy.host-1.frameRate", 24);
         d.setString("legacy.host-1.compression", "h264");
       },
       {.mode = Mode::automatic}},
      {"older values of the wrong kind",
       [](UserDefaults& d) {
         d.setInteger("legacy.host-1.quality", 1);
         d.setString("legacy.host-1.frameRate", "60");
         d.setBoolean("legacy.host-1.compression", true);
       },
       {.mode = Mode::automatic}},
      {"another host's record is not read",
       [](UserDefaults& d) {
         d.setData("desktop.experience.v1.host-10", toBytes(R"({"mode":"text"})"));
       },
       {.mode = Mode::automatic}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempFolder own;
    JsonFileUserDefaults d(own / JsonFileUserDefaults::fileName);
    r.store(d);
    EXPECT_EQ(DesktopPreferencesStore::load(testHost, legacyKey, d), r.expected);
  }
}

TEST_F(DesktopPreferencesStoreTest, SavesOnlyTheCurrentRecordAndLoadWritesNothing) {
  defaults.setInteger("legacy.host-1.frameRate", 60);
  EXPECT_EQ(DesktopPreferencesStore::load(testHost, legacyKey, defaults).frameRate,
            VideoFrameRate::high);
  EXPECT_EQ(defaults.data("desktop.experience.v1.host-1"), std::nullopt);

  const Preferences textSharp{.mode = Mode::text, .quality = Quality::sharp};
  DesktopPreferencesStore::save(textSharp, testHost, defaults);
  const std::optional<Bytes> record = defaults.data("desktop.experience.v1.host-1");
  ASSERT_TRUE(record);
  EXPECT_EQ(parseJson(std::string(record->begin(), record->end())),
            Json::parse(R"({"mode":"text","quality":"sharp"})"));
  EXPECT_EQ(defaults.integer("legacy.host-1.frameRate"), 60);

  JsonFileUserDefaults reopened(folder / JsonFileUserDefaults::fileName);
  EXPECT_EQ(DesktopPreferencesStore::load(testHost, legacyKey, reopened), textSharp);
}

}  // namespace
}  // namespace hx
