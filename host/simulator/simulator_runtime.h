#pragma once

// What the simulator digitizer asks of the device simulator's runtime: its
// version, its booted devices, the socket of a device's service and, for
// older runtimes, the legacy HID client. There is no device simulator on
// Linux; the host gets these from whatever provides one, and tests from a
// fake.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/codec/uuid.h"
#include "core/protocol/normalized_point.h"

namespace hx {

// One message for the legacy HID client, as its message builders take it.
struct LegacyHidMessage {
  enum class Kind { touch, button };
  Kind kind = Kind::touch;
  // touch: the first point, the second when it counts, the target (50), the
  // event type (1 began, 6 moved, 2 ended), then 0, 1.0 and 1.0.
  NormalizedPoint point;
  std::optional<NormalizedPoint> otherPoint;
  int eventType = 0;
  int unknownInteger = 0;
  double firstScale = 1.0;
  double secondScale = 1.0;
  // button: 0, the state (1 press, 2 release), the target (51).
  int buttonArgument = 0;
  int state = 0;
  int target = 0;

  friend bool operator==(const LegacyHidMessage&, const LegacyHidMessage&) = default;
};

class LegacyHidClient {
 public:
  virtual ~LegacyHidClient() = default;
  // Sends one message; `done` runs on any thread with true when the send
  // failed. Throws when the client refuses it outright.
  virtual void send(const LegacyHidMessage& message, std::function<void(bool failed)> done) = 0;
};

class SimulatorDevice {
 public:
  virtual ~SimulatorDevice() = default;
  // Where the device's service for `feature` listens (a Unix-domain stream
  // socket); nothing when the lookup fails.
  virtual std::optional<std::string> serviceSocket(std::string_view feature) = 0;
  // The legacy HID client for this device, with the developer folder's
  // frameworks; nothing when any piece of it is missing.
  virtual std::unique_ptr<LegacyHidClient> legacyClient(const std::string& developerDirectory) = 0;
};

class SimulatorRuntime {
 public:
  virtual ~SimulatorRuntime() = default;
  // The runtime's bundle version ("1155.4"); nothing when it is not
  // installed.
  virtual std::optional<std::string> version() = 0;
  // The device `id` of the default device set for `developerDirectory`;
  // nothing when there is no such device.
  virtual std::shared_ptr<SimulatorDevice> device(const std::string& developerDirectory,
                                                  const Uuid& id) = 0;
};

}  // namespace hx
