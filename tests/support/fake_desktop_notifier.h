#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/notify/desktop_notifier.h"

namespace hx::test {

// Notifications kept in memory, "title | body" each; they are shown from
// another thread, so reads take the lock.
class FakeDesktopNotifier final : public DesktopNotifier {
 public:
  bool notify(const std::string& title, const std::string& body) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(title + " | " + body);
    return true;
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

}  // namespace hx::test
