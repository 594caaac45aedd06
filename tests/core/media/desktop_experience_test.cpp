#include <gtest/gtest.h>

#include "core/codec/json_codec.h"
#include "core/media/desktop_experience_policy.h"
#include "core/media/desktop_experience_preferences.h"
#include "core/protocol/desktop_experience_mode.h"

namespace hx {
namespace {

using Mode = DesktopExperienceMode;

TEST(DesktopExperienceMode, IdentifiersTitlesAndOrder) {
  struct Row {
    Mode mode;
    std::string_view id, title;
  };
  const Row rows[] = {
      {Mode::automatic, "automatic", "Auto"},
      {Mode::text, "text", "Sharp"},
      {Mode::economy, "economy", "Data saver"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(id(r.mode), r.id);
    EXPECT_EQ(title(r.mode), r.title);
    EXPECT_EQ(fromRawValue<Mode>(r.id), r.mode);
    EXPECT_EQ(encodeJson(r.mode), "\"" + std::string(r.id) + "\"");
  }
  EXPECT_EQ(allCases<Mode>(), (std::array{Mode::automatic, Mode::text, Mode::economy}));
  EXPECT_EQ(fromRawValue<Mode>(std::string_view("Auto")), std::nullopt);
}

TEST(DesktopExperiencePreferences, WritesOnlyTheChoicesMade) {
  struct Row {
    DesktopExperiencePreferences preferences;
    std::string_view json;
  };
  const Row rows[] = {
      {{.mode = Mode::text, .quality = Quality::sharp}, R"({"mode":"text","quality":"sharp"})"},
      {{.mode = Mode::automatic}, R"({"mode":"automatic"})"},
      {{Mode::economy, Quality::retina, VideoFrameRate::high, VideoCompression::efficient},
       R"({"mode":"economy","quality":"retina","frameRate":60,"compression":"efficient"})"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(encodeJson(r.preferences), r.json);
    EXPECT_EQ(decodeJson<DesktopExperiencePreferences>(r.json), r.preferences);
  }
  EXPECT_EQ(decodeJson<DesktopExperiencePreferences>(
                R"({"quality":null,"mode":"text","frameRate":15,"other":1})"),
            (DesktopExperiencePreferences{.mode = Mode::text, .frameRate = VideoFrameRate::low}));
}

TEST(DesktopExperiencePreferences, RefusesUnknownOrMistypedValues) {
  const std::string_view refused[] = {
      R"({})",
      R"({"mode":null})",
      R"({"mode":"sharp"})",
      R"({"mode":"text","frameRate":45})",
      R"({"mode":"text","frameRate":"30"})",
      R"({"mode":"text","quality":"ultra"})",
      R"({"mode":"text","compression":"h264"})",
  };
  for (std::string_view json : refused) {
    EXPECT_THROW(decodeJson<DesktopExperiencePreferences>(json), DecodeError) << json;
  }
}

TEST(DesktopExperiencePolicy, DefaultTargetIgnoresHeat) {
  const DesktopExperiencePolicy::Target expected{Quality::balanced, VideoFrameRate::standard,
                                                 VideoCompression::automatic};
  EXPECT_EQ(DesktopExperiencePolicy::target(false), expected);
  EXPECT_EQ(DesktopExperiencePolicy::target(true), expected);
}

TEST(DesktopExperiencePolicy, OnlyACodecFailureFallsBackToCompatible) {
  using C = VideoCompression;
  using R = DesktopFailureReason;
  struct Row {
    C given;
    R reason;
    C expected;
  };
  const Row rows[] = {
      {C::hevc, R::codec, C::compatible},       {C::automatic, R::codec, C::compatible},
      {C::compatible, R::codec, C::compatible}, {C::hevc, R::network, C::hevc},
      {C::efficient, R::media, C::efficient},   {C::balanced, R::capture, C::balanced},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(DesktopExperiencePolicy::fallback(r.given, r.reason), r.expected)
        << rawValue(r.given) << " " << rawValue(r.reason);
  }
}

}  // namespace
}  // namespace hx
