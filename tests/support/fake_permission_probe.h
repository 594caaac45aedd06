#pragma once

#include "platform/permissions/permission_probe.h"

namespace hx::test {

// Permissions as a test sets them; counts the reads.
class FakePermissionProbe final : public PermissionProbe {
 public:
  bool screen = true;
  bool input = true;
  mutable int reads = 0;

  bool screenRecording() const override {
    ++reads;
    return screen;
  }
  bool accessibility() const override { return input; }
};

}  // namespace hx::test
