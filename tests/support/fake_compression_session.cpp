#include "tests/support/fake_compression_session.h"

#include <algorithm>

namespace hx::test {
namespace {

using namespace hx::video;

class FakeCompressionSession final : public CompressionSession {
 public:
  explicit FakeCompressionSession(std::shared_ptr<FakeCompressionSessionState> state)
      : state_(std::move(state)) {}

  Status setProperty(Property property, const PropertyValue& value) override {
    if (state_->invalidated) return invalidSession;
    state_->properties.emplace_back(property, value);
    const auto refused = state_->refusals.find(property);
    return refused == state_->refusals.end() ? statusOK : refused->second;
  }
  Status setProperties(const std::vector<std::pair<Property, PropertyValue>>& values) override {
    for (const auto& [property, value] : values) {
      if (const Status status = setProperty(property, value); status != statusOK) return status;
    }
    return statusOK;
  }
  std::optional<PropertyValue> copyProperty(Property property) const override {
    if (property == Property::usingHardwareAcceleratedVideoEncoder) return state_->hardware;
    return state_->last(property);
  }
  Status prepareToEncodeFrames() override {
    ++state_->prepared;
    return state_->prepareStatus;
  }
  Status encodeFrame(std::shared_ptr<const PixelBuffer> picture, std::int64_t presentationTimeNs,
                     Seconds duration, const FrameProperties& properties,
                     FrameReference frame) override {
    if (state_->invalidated) return invalidSession;
    if (state_->encodeStatus != statusOK) return state_->encodeStatus;
    state_->submitted.push_back(
        {std::move(picture), presentationTimeNs, duration, properties.forceKeyFrame, frame});
    const std::size_t index = state_->submitted.size() - 1;
    if (state_->holdOutput) {
      state_->held.push_back(index);
    } else {
      state_->emit(index);
    }
    return statusOK;
  }
  Status completeFrames() override {
    ++state_->completed;
    while (!state_->held.empty()) state_->emit(state_->held.front());
    return statusOK;
  }
  void invalidate() override { state_->invalidated = true; }

 private:
  std::shared_ptr<FakeCompressionSessionState> state_;
};

}  // namespace

std::optional<video::PropertyValue> FakeCompressionSessionState::last(
    video::Property property) const {
  for (auto it = properties.rbegin(); it != properties.rend(); ++it) {
    if (it->first == property) return it->second;
  }
  return std::nullopt;
}

int FakeCompressionSessionState::count(video::Property property) const {
  return static_cast<int>(
      std::count_if(properties.begin(), properties.end(),
                    [&](const auto& entry) { return entry.first == property; }));
}

video::EncodedSample FakeCompressionSessionState::sampleFor(std::size_t index) {
  const bool key = submitted[index].forceKeyFrame;
  // One slice unit: IDR_N_LP for a key picture, TRAIL_R otherwise.
  sampleBytes = {0,
                 0,
                 0,
                 4,
                 static_cast<std::uint8_t>(key ? 0x28 : 0x02),
                 0x01,
                 0xaf,
                 static_cast<std::uint8_t>(index)};
  video::EncodedSample sample;
  sample.data = sampleBytes;
  if (!key) sample.notSync = true;
  sample.format = &format;
  return sample;
}

void FakeCompressionSessionState::emit(std::size_t index) {
  const video::EncodedSample sample = sampleFor(index);
  emit(index, video::statusOK, 0, &sample);
}

void FakeCompressionSessionState::emit(std::size_t index, video::Status status, std::uint32_t flags,
                                       const video::EncodedSample* sample) {
  held.erase(std::remove(held.begin(), held.end(), index), held.end());
  output(submitted[index].frame, status, flags, sample);
}

video::SessionFactory FakeCompressionSessions::factory() {
  return [this](const video::SessionInit& init, video::OutputCallback output,
                std::unique_ptr<video::CompressionSession>& session) {
    if (createStatus != video::statusOK) return createStatus;
    auto state = std::make_shared<FakeCompressionSessionState>(script);
    state->init = init;
    state->output = std::move(output);
    sessions.push_back(state);
    session = std::make_unique<FakeCompressionSession>(state);
    return video::statusOK;
  };
}

}  // namespace hx::test
