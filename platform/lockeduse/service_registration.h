#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace hx::lockeduse {

// The service manager refused or failed a change; what() is its own text.
class ServiceRegistrationError : public Error {
 public:
  using Error::Error;
};

// Whether the system's service manager has a service enabled: the host talks
// to the locked-use service only while the administrator keeps it enabled.
// Switching remote unlock on and off enables and disables the service's
// unit; both may wait for an administrator to approve, so they block and are
// called off the loop.
class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;
  virtual bool isEnabled(std::string_view unit) = 0;
  // Enables `unit` and starts it. An administrator's refusal is no error:
  // the unit is then just not enabled. Throws ServiceRegistrationError.
  virtual void enable(std::string_view unit) = 0;
  // Disables `unit` and stops it. Throws ServiceRegistrationError.
  virtual void disable(std::string_view unit) = 0;
};

// systemd's view, asked on the system bus (sd-bus). Anything but "enabled"
// (a unit that is missing, disabled, masked, or a bus that does not answer
// within a second) counts as not enabled. Changes go through systemd's
// manager with interactive authorization allowed, so polkit asks the user at
// the computer for an administrator's approval.
class SystemdServiceRegistration : public ServiceRegistration {
 public:
  // The system bus, or the bus at `address` ("unix:path=...").
  explicit SystemdServiceRegistration(std::string address = {}) : address_(std::move(address)) {}
  bool isEnabled(std::string_view unit) override;
  void enable(std::string_view unit) override;
  void disable(std::string_view unit) override;

 private:
  std::string address_;
};

// Whether systemd runs `unit` now (its ActiveState is "active"), asked on the
// system bus or the bus at `address`. A unit systemd has not loaded, or a bus
// that does not answer within `timeoutMicroseconds`, counts as not running.
// Blocks: call it off the loop and off the GUI thread.
bool unitIsActive(std::string_view unit, const std::string& address = {},
                  std::uint64_t timeoutMicroseconds = 2'000'000);

}  // namespace hx::lockeduse
