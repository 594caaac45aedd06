#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb_display.h"

namespace hx::test {

// The host's X11 clipboard on a private Xvfb, with xclip at hand as the other
// application; skips where Xvfb or xclip is missing. Reads run on loop().
class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XvfbDisplay::available() || !xclipAvailable()) GTEST_SKIP() << "needs Xvfb and xclip";
    display_.emplace();
    board_.emplace(display_->name());
  }

  const std::string& display() const { return display_->name(); }
  X11Pasteboard& board() { return *board_; }
  EventLoop& loop() { return loop_; }

  // Waits until another application's copy has reached the clipboard.
  void expectChangeFrom(std::int64_t before) {
    ASSERT_TRUE(waitUntil([&] { return board_->changeCount() != before; }));
  }

 private:
  EventLoop loop_;
  std::optional<XvfbDisplay> display_;
  std::optional<X11Pasteboard> board_;
};

}  // namespace hx::test
