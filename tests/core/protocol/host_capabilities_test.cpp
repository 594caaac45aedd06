#include "core/protocol/host_capabilities.h"

#include <gtest/gtest.h>

#include "core/codec/json_codec.h"

namespace hx {
namespace {

TEST(HostCapabilities, InitializerEncodesOnlyItsFields) {
  EXPECT_EQ(encodeJson(HostCapabilities::make("Mac", true, false, true, false)),
            R"({"hostName":"Mac","virtualDisplay":true,"screenCapture":false,)"
            R"("accessibility":true,"audio":false})");
  EXPECT_EQ(encodeJson(HostCapabilities::make("Mac", true, false, true, false, true, false)),
            R"({"hostName":"Mac","virtualDisplay":true,"screenCapture":false,)"
            R"("accessibility":true,"audio":false,"sessionResumption":true,)"
            R"("compressionSelection":false})");
}

TEST(HostCapabilities, RequiredAndOptionalFields) {
  constexpr std::string_view required =
      R"("hostName":"M","virtualDisplay":true,"screenCapture":true,"accessibility":true)";
  EXPECT_THROW(decodeJson<HostCapabilities>("{" + std::string(required) + "}"), DecodeError);

  const std::string full = "{" + std::string(required) + R"(,"audio":false)";
  const auto plain = decodeJson<HostCapabilities>(full + "}");
  EXPECT_FALSE(plain.codecs);

  const auto empty = decodeJson<HostCapabilities>(full + R"(,"codecs":[]})");
  ASSERT_TRUE(empty.codecs);
  EXPECT_TRUE(empty.codecs->empty());
  EXPECT_NE(empty, plain);
  EXPECT_NE(encodeJson(empty).find(R"("codecs":[])"), std::string::npos);

  EXPECT_FALSE(decodeJson<HostCapabilities>(full + R"(,"clipboardFileByteLimit":null})")
                   .clipboardFileByteLimit);
  EXPECT_THROW(decodeJson<HostCapabilities>(full + R"(,"telemetry":"yes"})"), DecodeError);
  EXPECT_THROW(decodeJson<HostCapabilities>(full + R"(,"clipboardFileByteLimit":1.5})"),
               DecodeError);
}

TEST(HostCapabilities, AnnouncedByThisHost) {
  HostFacts facts{.virtualDisplayAvailable = true,
                  .screenCaptureGranted = true,
                  .remoteTerminalAvailable = true,
                  .hardwareHevcEncoder = true};
  const HostCapabilities c = announcedCapabilities(facts);
  EXPECT_EQ(c.hostName, "Computer");
  EXPECT_FALSE(c.audio);
  EXPECT_EQ(c.clipboardFileByteLimit, 33554432);
  EXPECT_EQ(c.codecs, (std::vector<std::string>{"H265", "H264", "VP9", "AV1"}));
  EXPECT_EQ(c.directMediaOnly, true);
  EXPECT_EQ(c.liveDisplayResize, true);
  EXPECT_EQ(c.updatePending, false);
  EXPECT_EQ(decodeJson<HostCapabilities>(encodeJson(c)), c);

  facts.hardwareHevcEncoder = false;
  facts.localizedHostName = "Studio";
  const HostCapabilities noHevc = announcedCapabilities(facts);
  EXPECT_EQ(noHevc.codecs, (std::vector<std::string>{"H264", "VP9", "AV1"}));
  EXPECT_EQ(noHevc.hostName, "Studio");
  EXPECT_EQ(noHevc.opensMissionControl, true);
  EXPECT_EQ(noHevc.simulatorWindowV1, true);
  EXPECT_EQ(noHevc.lockedUseV1, true);

  // What a host lacks is announced as missing.
  facts.opensOverview = false;
  facts.simulatorWindows = false;
  facts.lockedUse = false;
  const HostCapabilities lacking = announcedCapabilities(facts);
  EXPECT_EQ(lacking.opensMissionControl, false);
  EXPECT_EQ(lacking.simulatorWindowV1, false);
  EXPECT_EQ(lacking.manualSimulatorWindowV1, false);
  EXPECT_EQ(lacking.simulatorHomeButtonV1, false);
  EXPECT_EQ(lacking.lockedUseV1, false);
}

}  // namespace
}  // namespace hx
