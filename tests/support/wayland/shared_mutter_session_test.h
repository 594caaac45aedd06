#pragma once

// A test suite's one private GNOME Wayland desktop (mutter_session.h), with
// the test client's window on it (wayland_test_client.h): starting one takes
// seconds, so the suite's cases share it. Made before the suite's first case
// where mutter's pieces are installed, ended after its last; each case skips
// where they are not.
//
// A suite that needs more than the desktop hides SetUpTestSuite with its own,
// which calls startSession() only when that is there too.

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/wayland/mutter_session.h"
#include "tests/support/wayland/wayland_test_client.h"

namespace hx::test {

class SharedMutterSessionTest : public ::testing::Test {
 public:
  // The desktop's one monitor.
  static constexpr int kWidth = 1280;
  static constexpr int kHeight = 720;

 protected:
  static void SetUpTestSuite() { startSession(); }
  static void TearDownTestSuite() {
    client_.reset();
    session_.reset();
  }
  void SetUp() override {
    if (!MutterSession::available()) GTEST_SKIP() << MutterSession::unavailableReason;
  }

  // Starts the desktop and makes this process one of its programs.
  static void startSession() {
    if (!MutterSession::available()) return;
    session_ = std::make_unique<MutterSession>(MutterSession::Options{kWidth, kHeight});
    session_->setAsDefault();
    client_ = std::make_unique<WaylandTestClient>(*session_);
  }

  static inline std::unique_ptr<MutterSession> session_;
  static inline std::unique_ptr<WaylandTestClient> client_;
};

}  // namespace hx::test
