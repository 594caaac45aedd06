// HalvixHost on a computer whose logind knows no session of the user (a
// container, a desktop without a systemd seat): the X display says whether
// the screen is locked, and the desktop session is served; where nothing can
// tell, the device and the host's console both get the reason.

#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "core/protocol/signal_message.h"
#include "platform/lockeduse/screen_state_rules.h"
#include "tests/support/host/host_user_session.h"

namespace hx {
namespace {

using lockeduse::ScreenStateWording;

SessionRequest deviceRequest() {
  SessionRequest request;
  request.display = DisplayConfiguration{.logicalWidth = 1920, .logicalHeight = 1080};
  request.transportMode = DesktopTransportMode::direct;
  request.directMediaOnly = true;
  request.placement = DesktopPlacement::mirror;
  request.compression = VideoCompression::compatible;
  return request;
}

TEST(HalvixHostWithoutALogindSession, TheDisplayTellsTheLockStateOrBothEndsAreToldWhyNot) {
  if (const std::string missing = test::HostUserSession::missing(); !missing.empty())
    GTEST_SKIP() << missing;
  struct Case {
    const char* name;
    bool displayScreenSaver;
    DesktopLockState lock;
  };
  const Case cases[] = {
      {"an X display with its screen saver extension", true, DesktopLockState::unlocked},
      {"an X display without it", false, DesktopLockState::unknown},
  };
  const std::string refusal =
      std::string(ScreenStateWording::cannotTell) + std::string(ScreenStateWording::nothingAnswers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HostUserSession world(
        {}, test::HostUserSession::Desktop::x11,
        {.loginSession = false, .displayScreenSaver = c.displayScreenSaver});
    world.startHost();
    ASSERT_NO_THROW(world.pairDevice());

    // The device app asks before it starts the session.
    world.device().send(SignalMessage::LockedUse{LockedUseMessage::Query{}});
    std::optional<LockedUseStatus> status;
    for (int i = 0; i < 20 && !status; ++i) {
      const auto answer = world.device().receiveUntil<SignalMessage::LockedUse>();
      ASSERT_TRUE(answer) << "no answer to the question";
      if (const auto* s = std::get_if<LockedUseMessage::Status>(&answer->message.value))
        status = s->status;
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->lock, c.lock);

    if (c.lock == DesktopLockState::unlocked) {
      test::HostUserSession::Offer offer;
      EXPECT_NO_THROW(offer = world.startSession(deviceRequest()));
      EXPECT_NE(offer.sdp.find("v=0"), std::string::npos);
    } else {
      EXPECT_EQ(status->reason, refusal);
      world.device().send(SignalMessage::Start{deviceRequest()});
      const auto error = world.device().receiveUntil<SignalMessage::Error>();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->message, refusal);
      EXPECT_NO_THROW(world.host().waitForLine(
          std::regex("^error: This computer cannot tell whether its screen is locked: .*")));
    }
    if (HasFailure()) std::cerr << "HalvixHost's log:\n" << world.hostLog() << "\n";
  }
}

}  // namespace
}  // namespace hx
