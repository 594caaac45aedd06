#pragma once

// The channel through which remote touches and the Home button reach a
// booted simulator device: the device's digitizer service over a local
// socket (runtimes from version 1155.4 on), or the runtime's legacy HID
// client (earlier ones).
//
// Messages to the service are JSON objects, one per line:
//   {"messageType": kind, "isBarrier": bool,
//    "featureIdentifier": "com.apple.coredevice.feature.remote.hid.digitizer",
//    "payload": {...}}
// The service answers each barrier message with one line; an answer that is
// a JSON object is a reply, anything else an error.

#include <atomic>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "core/codec/uuid.h"
#include "core/protocol/normalized_point.h"
#include "host/simulator/simulator_runtime.h"
#include "platform/runtime/task.h"

namespace hx {

class EventLoop;

class SimulatorDigitizer {
 public:
  static constexpr const char* kDigitizerFeature =
      "com.apple.coredevice.feature.remote.hid.digitizer";
  // The first runtime version whose devices have the digitizer service.
  static constexpr const char* kServiceVersion = "1155.4";
  static constexpr Seconds kProbeWait = Seconds(2);

  enum class Phase { began = 0, moved = 1, ended = 2 };

  // Finds the device and opens its channel; nothing on any failure. On the
  // service path it waits, on the loop's clock, up to kProbeWait for the
  // service to answer a probe.
  static Task<std::shared_ptr<SimulatorDigitizer>> create(EventLoop& loop,
                                                          SimulatorRuntime& runtime, Uuid deviceID,
                                                          std::string developerDirectory);
  // Sends what was sent before it, then closes the channel.
  ~SimulatorDigitizer();
  SimulatorDigitizer(const SimulatorDigitizer&) = delete;
  SimulatorDigitizer& operator=(const SimulatorDigitizer&) = delete;

  // One touch event for one or two fingers, in device-screen coordinates. A
  // phase above 2 or a first point off the screen (or not a number) sends
  // nothing; the second point is passed as it is. Safe from any thread:
  // messages are queued in order.
  void sendPhase(int phase, NormalizedPoint point, NormalizedPoint otherPoint, bool hasOther);
  // The Home button, pressed and released.
  void pressHome();

  // Latches true once the channel has failed; the owner then builds a new
  // digitizer. Safe from any thread.
  bool isInterrupted() const;
  bool usesService() const;

 private:
  struct Channel;
  struct Legacy;
  SimulatorDigitizer() = default;
  void sendButton(int state);

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<Legacy> legacy_;
};

// Compares two version texts as numbers where both hold digits: "1155.10"
// comes after "1155.4".
std::strong_ordering compareVersions(std::string_view a, std::string_view b);

}  // namespace hx
