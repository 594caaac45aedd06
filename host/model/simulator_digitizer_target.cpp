#include "host/model/simulator_digitizer_target.h"

#include "platform/runtime/event_loop.h"

namespace hx {

namespace {

class DigitizerChannel final : public SimulatorTouchChannel {
 public:
  explicit DigitizerChannel(std::shared_ptr<SimulatorDigitizer> digitizer) : digitizer_(std::move(digitizer)) {}
  void sendPhase(int phase, NormalizedPoint point, NormalizedPoint otherPoint, bool hasOther) override {
    digitizer_->sendPhase(phase, point, otherPoint, hasOther);
  }
  void pressHome() override { digitizer_->pressHome(); }
  bool isInterrupted() const override { return digitizer_->isInterrupted(); }

 private:
  std::shared_ptr<SimulatorDigitizer> digitizer_;
};

}  // namespace

SimulatorDigitizerTarget::SimulatorDigitizerTarget(SimulatorWindow window, std::shared_ptr<WindowList> windows,
                                                   std::shared_ptr<SimulatorDigitizer> digitizer)
    : window_(std::move(window)),
      windows_(std::move(windows)),
      channel_(std::make_unique<DigitizerChannel>(std::move(digitizer))) {}

SimulatorDigitizerTarget::Maker SimulatorDigitizerTarget::maker(EventLoop& loop, SimulatorRuntime& runtime,
                                                                std::shared_ptr<WindowList> windows) {
  return [&loop, &runtime, windows](SimulatorWindow window) -> Task<std::shared_ptr<SimulatorTarget>> {
    Task<std::shared_ptr<SimulatorDigitizer>> creating =
        SimulatorDigitizer::create(loop, runtime, window.deviceID, window.developerDirectory);
    std::shared_ptr<SimulatorDigitizer> digitizer = co_await std::move(creating);
    if (!digitizer) co_return nullptr;
    co_return std::make_shared<SimulatorDigitizerTarget>(std::move(window), windows, std::move(digitizer));
  };
}

bool SimulatorDigitizerTarget::isOnScreen() const { return windows_ && window_.isOnScreen(*windows_); }

std::optional<NormalizedPoint> SimulatorDigitizerTarget::screenPoint(NormalizedPoint point, bool clamp) const {
  return window_.screenPoint(point, clamp);
}

NormalizedPoint SimulatorDigitizerTarget::digitizerPoint(NormalizedPoint point) const {
  return window_.digitizerPoint(point);
}

SimulatorTouchChannel* SimulatorDigitizerTarget::touchChannel() const { return channel_.get(); }

}  // namespace hx
