#pragma once

#include <atomic>

#include "common/video/desktop_decoder_relay.h"

namespace hx::test {

// The codec control a decoder reports to: a reset the test asks for, and
// the failures reported.
class FakeDecoderRelay final : public DesktopDecoderRelay {
 public:
  bool takeReset() override { return resetPending.exchange(false); }
  void reportFailure() override { ++failures; }

  std::atomic<bool> resetPending = false;
  std::atomic<int> failures = 0;
};

}  // namespace hx::test
