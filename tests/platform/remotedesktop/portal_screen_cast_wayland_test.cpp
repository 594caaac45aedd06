#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/remotedesktop/desktop_backend.h"
#include "platform/remotedesktop/portal_screen_capture.h"
#include "platform/runtime/loop_thread.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wayland/portal_dialog.h"
#include "tests/support/wayland/shared_mutter_session_test.h"

namespace hx::portal_test {
namespace {

namespace fs = std::filesystem;
using capture::FrameStatus;
using capture::PortalScreenGrant;
using test::PortalDialog;
using test::TempFolder;

constexpr auto kWaitLimit = std::chrono::seconds(30);

// Whether a complete sample showed the test client's red top-left quarter.
class Recorder : public capture::StreamOutput {
 public:
  void onScreenSample(const capture::ScreenSample& sample) override {
    if (!sample.image || sample.status != int(FrameStatus::complete)) return;
    const int w = sample.image->width();
    const int h = sample.image->height();
    const int luma = sample.image->plane(0)[std::size_t(h / 4) * w + w / 4];
    const int cr = sample.image->plane(1)[std::size_t(h / 8) * w + ((w / 4) & ~1) + 1];
    std::lock_guard lock(mutex_);
    sawRed_ = sawRed_ || (std::abs(luma - 81) <= 12 && std::abs(cr - 240) <= 12);
    changed_.notify_all();
  }
  void onAudioSample(const audio::AudioSampleBuffer&) override {}
  void onStreamStopped(const std::string& reason) override { ADD_FAILURE() << "stream stopped: " << reason; }

  bool waitForRed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return sawRed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool sawRed_ = false;
};

// The start's outcome: null, or the error's text.
struct Started {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> error;
  bool done = false;

  capture::CaptureDone callback() {
    return [this](std::exception_ptr e) {
      std::lock_guard lock(mutex);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          error = x.what();
        }
      }
      done = true;
      cv.notify_all();
    };
  }
  bool wait() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kWaitLimit, [&] { return done; });
  }
  bool finished() {
    std::lock_guard lock(mutex);
    return done;
  }
};

class PortalScreenCastTest : public test::SharedMutterSessionTest {
 protected:
  static void SetUpTestSuite() {
    if (PortalDialog::available()) startSession();
  }
  void SetUp() override {
    SharedMutterSessionTest::SetUp();
    if (IsSkipped()) return;
    if (!PortalDialog::available()) GTEST_SKIP() << PortalDialog::unavailableReason;
  }

  std::unique_ptr<capture::CaptureStream> makeStream(capture::ScreenCaptureSource& source,
                                                     std::shared_ptr<Recorder> recorder) {
    const auto displays = source.displays();
    EXPECT_EQ(displays.size(), 1u);
    capture::ContentFilter filter;
    filter.display = displays.at(0);
    return source.makeStream(filter, {.width = 640, .height = 360, .fps = 30}, recorder, queue_.loop());
  }

  TempFolder state_;
  LoopThread queue_{"capture"};
};

TEST_F(PortalScreenCastTest, TheFirstShareIsApprovedInTheDialogAndTheNextStartsFromTheKeptGrant) {
  const fs::path grantFile = PortalScreenGrant::fileFor(state_.path(), "GNOME", session_->waylandDisplay());
  PortalDialog dialog(*session_);
  {
    auto source = capture::makePortalScreenCaptureSource(grantFile);
    auto recorder = std::make_shared<Recorder>();
    auto stream = makeStream(*source, recorder);
    Started started;
    stream->startCapture(started.callback());
    ASSERT_TRUE(dialog.approve()) << "the portal's dialog did not come, or refused the clicks";
    ASSERT_TRUE(started.wait());
    ASSERT_FALSE(started.error) << *started.error;
    EXPECT_TRUE(recorder->waitForRed());
  }

  const auto saved = PortalScreenGrant(grantFile).load();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->restoreToken.empty());
  EXPECT_EQ(saved->size, (std::pair{kWidth, kHeight}));
  struct stat info {};
  ASSERT_EQ(::stat(grantFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(fs::status(grantFile.parent_path()).permissions(), fs::perms::owner_all);

  // Started again, from the kept grant: the dialog never shows.
  auto source = capture::makePortalScreenCaptureSource(grantFile);
  auto recorder = std::make_shared<Recorder>();
  auto stream = makeStream(*source, recorder);
  Started started;
  stream->startCapture(started.callback());
  bool dialogShown = false;
  for (int look = 0; look < 600 && !started.finished(); ++look) {
    dialogShown = dialogShown || dialog.shown();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(started.wait());
  ASSERT_FALSE(started.error) << *started.error;
  EXPECT_FALSE(dialogShown);
  EXPECT_FALSE(dialog.shown());
  EXPECT_TRUE(recorder->waitForRed());
}

TEST_F(PortalScreenCastTest, ADeclinedDialogFailsTheStartWithWhatToDo) {
  auto source = capture::makePortalScreenCaptureSource(state_ / "declined.grant");
  auto stream = makeStream(*source, std::make_shared<Recorder>());
  Started started;
  stream->startCapture(started.callback());
  ASSERT_TRUE(PortalDialog(*session_).decline());
  ASSERT_TRUE(started.wait());
  ASSERT_TRUE(started.error);
  EXPECT_NE(started.error->find("Approve it there when the desktop asks"), std::string::npos) << *started.error;
  EXPECT_FALSE(fs::exists(state_ / "declined.grant"));
}

TEST(PortalScreenGrantTest, AKeptGrantReadsBackAndADamagedOneCountsAsNone) {
  TempFolder folder;
  const PortalScreenGrant grant(folder / "shares" / "a.grant");
  EXPECT_FALSE(grant.load());
  grant.save({"4f1c-9a_b.2", std::pair{1024, 768}});
  const auto saved = grant.load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->restoreToken, "4f1c-9a_b.2");
  EXPECT_EQ(saved->size, (std::pair{1024, 768}));
  EXPECT_THROW(grant.save({"two\nlines", std::nullopt}), capture::CaptureError);

  struct Case {
    const char* contents;
    bool loads;
    std::optional<std::pair<int, int>> size;
  };
  const Case cases[] = {
      {"", false, std::nullopt},
      {"\n1280x720\n", false, std::nullopt},
      {"token with spaces\n", false, std::nullopt},
      {"token/../x\n", false, std::nullopt},
      {"abc\n", true, std::nullopt},
      {"abc\n-5x20\n", true, std::nullopt},
      {"abc\n640 480\n", true, std::nullopt},
      {"abc\n640x480\n", true, std::pair{640, 480}},
  };
  for (const auto& c : cases) {
    std::ofstream(grant.file(), std::ios::trunc) << c.contents;
    const auto loaded = grant.load();
    EXPECT_EQ(loaded.has_value(), c.loads) << c.contents;
    if (loaded) {
      EXPECT_EQ(loaded->size, c.size) << c.contents;
    }
  }
  grant.forget();
  EXPECT_FALSE(fs::exists(grant.file()));
}

TEST(PortalScreenGrantTest, TheSessionsNamesPickOnlyAFileInsideTheFolder) {
  const fs::path folder = "/state";
  const struct {
    const char* desktop;
    const char* display;
    const char* file;
  } cases[] = {
      {"GNOME", "wayland-0", "/state/screen-sharing/GNOME-wayland-0.grant"},
      {"ubuntu:GNOME", "../../etc/passwd", "/state/screen-sharing/ubuntu_GNOME-______etc_passwd.grant"},
      {"", "", "/state/screen-sharing/none-none.grant"},
  };
  for (const auto& c : cases) EXPECT_EQ(PortalScreenGrant::fileFor(folder, c.desktop, c.display), c.file);
}

// The portal serves a Wayland desktop only where the compositor's own
// interfaces are missing, or when the person asks for it and it is there.
TEST(DesktopBackendChoiceTest, ThePortalServesAWaylandDesktopWithoutTheCompositorsOwnOrWhenAskedFor) {
  struct Case {
    SessionFacts facts;
    DesktopBackend backend;
  };
  const Case cases[] = {
      {{"wayland", "wayland-0", ":0", true, true, false}, DesktopBackend::gnomeWayland},
      {{"wayland", "wayland-0", ":0", true, true, true}, DesktopBackend::portalWayland},
      {{"wayland", "wayland-0", ":0", true, false, true}, DesktopBackend::gnomeWayland},
      {{"wayland", "wayland-0", ":0", false, true, false}, DesktopBackend::portalWayland},
      {{"", "wayland-0", "", false, false, false}, DesktopBackend::otherWayland},
      {{"x11", "", ":0", false, true, true}, DesktopBackend::x11},
      {{"tty", "", "", false, false, false}, DesktopBackend::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseDesktopBackend(c.facts), c.backend)
        << c.facts.sessionType << " mutter " << c.facts.compositorRemoteDesktop << " portal " << c.facts.desktopPortal
        << " preferred " << c.facts.portalPreferred;
  }
}

}  // namespace
}  // namespace hx::portal_test
