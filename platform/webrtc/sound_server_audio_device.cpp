#include "platform/webrtc/sound_server_audio_device.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/bytes.h"
#include "platform/runtime/log.h"
#include "platform/webrtc/gst_initialization.h"

namespace hx::webrtc {
namespace {

const Logger soundLog("sound");

constexpr int kRate = 48000;
constexpr std::uint32_t kBlockFrames = 480;
constexpr std::size_t kBlockBytes = kBlockFrames * 2;
constexpr GstClockTime kBlockDuration = 10 * GST_MSECOND;

#define HX_PCM_CAPS "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved"

// The server's default input, at the engine's format, handed over as it
// comes in 10 ms pieces.
constexpr const char* kCaptureDescription =
    "pulsesrc name=input client-name=Halvix buffer-time=40000 latency-time=10000 ! "
    "audioconvert ! audioresample ! " HX_PCM_CAPS
    " ! appsink name=recorded sync=false max-buffers=20 drop=true";
// The server's default output, fed from the engine 10 ms at a time while the
// server's buffer drains.
constexpr const char* kPlayoutDescription =
    "appsrc name=played format=time is-live=false block=false max-bytes=1920 caps=" HX_PCM_CAPS
    " ! audioconvert ! audioresample ! "
    "pulsesink name=output client-name=Halvix buffer-time=100000 latency-time=10000";

#undef HX_PCM_CAPS

struct PipelineRelease {
  void operator()(GstElement* pipeline) const {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};
using Pipeline = std::unique_ptr<GstElement, PipelineRelease>;

// The first error the pipeline posted, if any.
std::string postedError(GstElement* pipeline) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return "";
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string text = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  gst_message_unref(message);
  return text;
}

Pipeline build(const char* description, const char* what) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(description, &error);
  if (error != nullptr) {
    const std::string text = error->message;
    g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    throw SoundServerUnavailable(std::string("no sound ") + what + ": " + text);
  }
  return Pipeline(pipeline);
}

// Moves the pipeline to `state`, which reaches the server; the error it
// posted when it could not.
void reach(GstElement* pipeline, GstState state, const char* what) {
  if (gst_element_set_state(pipeline, state) != GST_STATE_CHANGE_FAILURE) return;
  const std::string detail = postedError(pipeline);
  throw SoundServerUnavailable(std::string("the sound server's ") + what + " cannot be opened" +
                               (detail.empty() ? "" : ": " + detail));
}

GstBusSyncReply logBusError(GstBus*, GstMessage* message, gpointer what) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
    GError* error = nullptr;
    gst_message_parse_error(message, &error, nullptr);
    soundLog.warning(std::string("sound ") + static_cast<const char*>(what) +
                     " failed: " + (error != nullptr ? error->message : "no detail"));
    if (error != nullptr) g_error_free(error);
  }
  return GST_BUS_DROP;
}

GstElement* named(GstElement* pipeline, const char* name) {
  GstElement* element = gst_bin_get_by_name(GST_BIN(pipeline), name);
  // The pipeline holds the element as long as we use it.
  gst_object_unref(element);
  return element;
}

class SoundServerDevice final : public AudioDevice,
                                public std::enable_shared_from_this<SoundServerDevice> {
 public:
  SoundServerDevice(Pipeline capture, Pipeline playout)
      : capture_(std::move(capture)),
        playout_(std::move(playout)),
        recordedSink_(named(capture_.get(), "recorded")),
        playedSource_(named(playout_.get(), "played")) {}

  ~SoundServerDevice() override {
    // The streaming threads end before the state their callbacks touch.
    capture_.reset();
    playout_.reset();
  }

  void wire() {
    GstAppSinkCallbacks sinkCallbacks{};
    sinkCallbacks.new_sample = [](GstAppSink* sink, gpointer self) {
      return static_cast<SoundServerDevice*>(self)->takeRecorded(sink);
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(recordedSink_), &sinkCallbacks, this, nullptr);
    GstAppSrcCallbacks sourceCallbacks{};
    sourceCallbacks.need_data = [](GstAppSrc*, guint, gpointer self) {
      static_cast<SoundServerDevice*>(self)->askPlayout();
    };
    gst_app_src_set_callbacks(GST_APP_SRC(playedSource_), &sourceCallbacks, this, nullptr);
    for (auto [pipeline, what] : {std::pair{capture_.get(), "input"}, {playout_.get(), "output"}}) {
      GstBus* bus = gst_element_get_bus(pipeline);
      gst_bus_set_sync_handler(bus, logBusError, const_cast<char*>(what), nullptr);
      gst_object_unref(bus);
    }
  }

  double deviceInputSampleRate() const override { return kRate; }
  double inputIOBufferDuration() const override { return 0.01; }
  int inputNumberOfChannels() const override { return 1; }
  double inputLatency() const override { return 0.04; }
  double deviceOutputSampleRate() const override { return kRate; }
  double outputIOBufferDuration() const override { return 0.01; }
  int outputNumberOfChannels() const override { return 1; }
  double outputLatency() const override { return 0.1; }

  bool isInitialized() override {
    std::lock_guard guard(mutex_);
    return initialized_;
  }
  bool initializeWithDelegate(std::weak_ptr<AudioDeviceDelegate> delegate) override {
    std::lock_guard guard(mutex_);
    delegate_ = std::move(delegate);
    initialized_ = true;
    return true;
  }
  bool terminateDevice() override {
    stopRecording();
    stopPlayout();
    std::lock_guard guard(mutex_);
    initialized_ = false;
    delegate_.reset();
    return true;
  }

  bool isPlayoutInitialized() override { return isInitialized(); }
  bool initializePlayout() override { return isInitialized(); }
  bool startPlayout() override {
    if (!isInitialized()) return false;
    playedFrames_ = 0;
    if (gst_element_set_state(playout_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return false;
    playing_ = true;
    return true;
  }
  bool stopPlayout() override {
    playing_ = false;
    gst_element_set_state(playout_.get(), GST_STATE_READY);
    return true;
  }
  bool isPlaying() override { return playing_; }

  bool isRecordingInitialized() override { return isInitialized(); }
  bool initializeRecording() override { return isInitialized(); }
  bool startRecording() override {
    if (!isInitialized()) return false;
    if (gst_element_set_state(capture_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return false;
    recording_ = true;
    return true;
  }
  bool stopRecording() override {
    recording_ = false;
    gst_element_set_state(capture_.get(), GST_STATE_PAUSED);
    return true;
  }
  bool isRecording() override { return recording_; }

 private:
  std::shared_ptr<AudioDeviceDelegate> delegate() {
    std::lock_guard guard(mutex_);
    return delegate_.lock();
  }

  // On the input's streaming thread: whole 10 ms blocks go to the engine's
  // audio thread; a rest waits for the next piece.
  GstFlowReturn takeRecorded(GstAppSink* sink) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_EOS;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      pendingRecorded_.insert(pendingRecorded_.end(), map.data, map.data + map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    std::size_t at = 0;
    for (; pendingRecorded_.size() - at >= kBlockBytes; at += kBlockBytes) {
      const auto engine = delegate();
      if (!engine || !recording_) continue;
      const double sampleTime = recordedFrames_;
      recordedFrames_ += kBlockFrames;
      const std::weak_ptr<AudioDeviceDelegate> weak = engine;
      engine->dispatchAsync(
          [weak, sampleTime,
           block =
               Bytes(pendingRecorded_.begin() + static_cast<std::ptrdiff_t>(at),
                     pendingRecorded_.begin() + static_cast<std::ptrdiff_t>(at + kBlockBytes))] {
            if (const auto engine = weak.lock()) {
              engine->deliverRecordedData({.sampleTime = sampleTime,
                                           .frameCount = kBlockFrames,
                                           .channels = 1,
                                           .data = ByteView(block)});
            }
          });
    }
    pendingRecorded_.erase(pendingRecorded_.begin(),
                           pendingRecorded_.begin() + static_cast<std::ptrdiff_t>(at));
    return GST_FLOW_OK;
  }

  // On the output's streaming thread: the output wants more; the engine's
  // audio thread fills the next block. One block is asked for at a time.
  void askPlayout() {
    if (playoutAsked_.exchange(true)) return;
    const auto engine = delegate();
    if (!engine) {
      playoutAsked_ = false;
      return;
    }
    const std::weak_ptr<SoundServerDevice> self = weak_from_this();
    const std::weak_ptr<AudioDeviceDelegate> weak = engine;
    engine->dispatchAsync([self, weak] {
      const auto device = self.lock();
      const auto engine = weak.lock();
      if (device && engine) device->fillPlayout(*engine);
      if (device) device->playoutAsked_ = false;
    });
  }

  void fillPlayout(AudioDeviceDelegate& engine) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, kBlockBytes, nullptr);
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(buffer);
      return;
    }
    PlayoutAudioBlock block{.sampleTime = static_cast<double>(playedFrames_),
                            .frameCount = kBlockFrames,
                            .channels = 1,
                            .data = std::span<std::uint8_t>(map.data, kBlockBytes)};
    engine.getPlayoutData(block);
    gst_buffer_unmap(buffer, &map);
    GST_BUFFER_PTS(buffer) = gst_util_uint64_scale(playedFrames_, GST_SECOND, kRate);
    GST_BUFFER_DURATION(buffer) = kBlockDuration;
    playedFrames_ += kBlockFrames;
    playoutAsked_ = false;
    gst_app_src_push_buffer(GST_APP_SRC(playedSource_), buffer);
  }

  std::mutex mutex_;
  std::weak_ptr<AudioDeviceDelegate> delegate_;
  bool initialized_ = false;
  std::atomic<bool> playing_ = false;
  std::atomic<bool> recording_ = false;
  std::atomic<bool> playoutAsked_ = false;
  // The input's streaming thread only.
  Bytes pendingRecorded_;
  double recordedFrames_ = 0;
  // The engine's audio thread only (reset while playout is stopped).
  std::uint64_t playedFrames_ = 0;
  Pipeline capture_;
  Pipeline playout_;
  GstElement* recordedSink_;
  GstElement* playedSource_;
};

}  // namespace

std::shared_ptr<AudioDevice> openSoundServerAudioDevice() {
  ensureGstInitialized();
  Pipeline capture = build(kCaptureDescription, "input");
  Pipeline playout = build(kPlayoutDescription, "output");
  // Ready, each end holds a connection to the server; paused, the input's
  // stream on the default source exists.
  reach(playout.get(), GST_STATE_READY, "output");
  reach(capture.get(), GST_STATE_PAUSED, "input");
  auto device = std::make_shared<SoundServerDevice>(std::move(capture), std::move(playout));
  device->wire();
  soundLog.info("sound server's default input and output open");
  return device;
}

}  // namespace hx::webrtc
