// The desktop viewer end to end (desktop_viewer_end_to_end.h): a session the
// computer ends while the viewer shows it leaves "Connected", says why, and
// comes back once the computer can take it again.

#include <signal.h>

#include <algorithm>

#include "core/protocol/computer_wording.h"
#include "tests/remote/viewer/desktop_viewer_end_to_end.h"

namespace hx {
namespace {

using test::DesktopViewerEndToEnd;

class DesktopViewerSessionEnd : public DesktopViewerEndToEnd {
 protected:
  // Every status text the link shows from now on.
  void recordStatus() {
    runOnAndWait(model_.loop(), [this] {
      link_->onStatus = [this](const DesktopLink::Status& status) { shown_.push_back(status.text); };
    });
  }
  std::vector<std::string> shown() {
    std::vector<std::string> texts;
    runOnAndWait(model_.loop(), [&] { texts = shown_; });
    return texts;
  }
  bool showed(std::string_view text) {
    const auto texts = shown();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  bool connected() { return status().text == DesktopLink::kConnected; }
  std::string seen() {
    std::string text;
    for (const auto& s : shown()) text += "\n  " + s;
    return text;
  }

  std::vector<std::string> shown_;
};

TEST_F(DesktopViewerSessionEnd, TheScreenLockAndANewRelayAddressEndTheSessionAndTheViewerComesBack) {
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  view(credentials, VideoCompression::compatible);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(); }, test::kHostAnswerLimitMs)) << status().text << progress();

  // The screen locks: the viewer says so at once rather than keep the last
  // picture as "Connected", and connects again once it is unlocked.
  recordStatus();
  const std::string login = test::HostUserSession::kLoginSession;
  world_->logind().setSessionProperty(login, "LockedHint", "variant:boolean:true");
  EXPECT_TRUE(QTest::qWaitFor([&] { return showed(ComputerWording::screenLocked); }, 10'000)) << seen();
  EXPECT_FALSE(connected());
  world_->logind().setSessionProperty(login, "LockedHint", "variant:boolean:false");
  EXPECT_TRUE(QTest::qWaitFor([&] { return connected(); }, test::kHostAnswerLimitMs)) << seen();

  // The host goes to another relay and back: the viewer leaves "Connected"
  // well before the 40 s it kept it, and comes back, though its first
  // greetings went while the computer was away.
  runOnAndWait(model_.loop(), [this] { shown_.clear(); });
  world_->host().send("address https://127.0.0.1:9/");
  EXPECT_TRUE(QTest::qWaitFor([&] { return !connected(); }, 25'000)) << seen();
  QTest::qWait(3'000);
  world_->host().send("address " + world_->relay().origin());
  EXPECT_TRUE(QTest::qWaitFor([&] { return connected(); }, test::kHostAnswerLimitMs)) << seen();
  closeViewer();
}

// A computer that stops answering (frozen here; a crash or a dead network
// alike) says nothing about its end: the viewer finds it out from the pings
// it no longer answers, well before its video's connection gives up, and
// comes back once the computer answers again.
TEST_F(DesktopViewerSessionEnd, AComputerThatStopsAnsweringIsLostAndTheViewerComesBack) {
  world_->startHost();
  const RelayCredentials credentials = pairDevice();
  view(credentials, VideoCompression::compatible);
  ASSERT_TRUE(QTest::qWaitFor([&] { return connected(); }, test::kHostAnswerLimitMs)) << status().text << progress();
  recordStatus();
  const pid_t host = world_->host().pid();
  ASSERT_EQ(::kill(host, SIGSTOP), 0);
  const bool lost = QTest::qWaitFor([&] { return showed(DesktopLink::kLost); }, 25'000);
  ::kill(host, SIGCONT);
  EXPECT_TRUE(lost) << seen();
  EXPECT_TRUE(QTest::qWaitFor([&] { return connected(); }, test::kHostAnswerLimitMs)) << seen();
  closeViewer();
}

}  // namespace
}  // namespace hx
