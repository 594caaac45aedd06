#pragma once

#include <optional>
#include <string>

#include "platform/loginitem/login_item.h"

namespace hx::test {

// A login item in memory: tests set its status, make registration fail with
// a given text, and count the calls.
class FakeLoginItem final : public LoginItem {
 public:
  LoginItemStatus current = LoginItemStatus::absent;
  std::optional<std::string> failure;
  int registrations = 0;
  int removals = 0;

  LoginItemStatus status() const override { return current; }
  void registerItem() override {
    ++registrations;
    if (failure) throw LoginItemError(*failure);
    current = LoginItemStatus::enabled;
  }
  void unregisterItem() override {
    ++removals;
    if (failure) throw LoginItemError(*failure);
    current = LoginItemStatus::absent;
  }
};

}  // namespace hx::test
