#pragma once

#include <cstdint>
#include <string>

namespace hx {

// Tells the person at the computer something where they look: a desktop
// notification. Blocking (a bus call): call it off the loop and off the GUI
// thread.
class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Shows `title` with `body`; false when nothing could show it (no session
  // bus, no notification service), which is logged, never thrown.
  virtual bool notify(const std::string& title, const std::string& body) = 0;
};

// The freedesktop notification service (org.freedesktop.Notifications) on
// the session bus, or the bus at `address` ("unix:path=..."). A bus or
// service that does not answer within `timeoutMicroseconds` counts as none.
class FreedesktopNotifier : public DesktopNotifier {
 public:
  static constexpr const char* kApplicationName = "Halvix Host";
  explicit FreedesktopNotifier(std::string address = {},
                               std::uint64_t timeoutMicroseconds = 2'000'000)
      : address_(std::move(address)), timeout_(timeoutMicroseconds) {}
  bool notify(const std::string& title, const std::string& body) override;

 private:
  std::string address_;
  std::uint64_t timeout_;
};

}  // namespace hx
