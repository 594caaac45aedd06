#pragma once

#include <string>
#include <string_view>

namespace hx::lockeduse {

// Whether the system's service manager has a service enabled: the host talks
// to the locked-use service only while the administrator keeps it enabled.
class ServiceRegistration {
 public:
  virtual ~ServiceRegistration() = default;
  virtual bool isEnabled(std::string_view unit) = 0;
};

// systemd's view, asked on the system bus (sd-bus). Anything but "enabled"
// (a unit that is missing, disabled, masked, or a bus that does not answer
// within a second) counts as not enabled.
class SystemdServiceRegistration : public ServiceRegistration {
 public:
  // The system bus, or the bus at `address` ("unix:path=...").
  explicit SystemdServiceRegistration(std::string address = {}) : address_(std::move(address)) {}
  bool isEnabled(std::string_view unit) override;

 private:
  std::string address_;
};

}  // namespace hx::lockeduse
