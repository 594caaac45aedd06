#include "platform/remotedesktop/pipewire_frames.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/raw-utils.h>

#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/pipewire_params.h"

namespace hx::remotedesktop_detail {

struct PipeWireFrames::State {
  Hooks hooks;
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool ended = false;

  void end(const std::string& reason) {
    if (ended) return;
    ended = true;
    if (hooks.ended) hooks.ended(reason);
  }

  static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto* self = static_cast<State*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->end(error != nullptr ? error : "the screen stream failed");
    if (state == PW_STREAM_STATE_UNCONNECTED) self->end("the screen stream was disconnected");
  }

  static void onParamChanged(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<State*>(data);
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw format{};
    if (spa_format_video_raw_parse(param, &format) < 0) return;
    self->format = format;
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {hx_screen_buffers(&builder)};
    pw_stream_update_params(self->stream, params, 1);
  }

  static void onProcess(void* data) {
    auto* self = static_cast<State*>(data);
    pw_buffer* newest = nullptr;
    // Only the newest frame counts; older ones go straight back.
    while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream)) {
      if (newest != nullptr) pw_stream_queue_buffer(self->stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    spa_buffer* buffer = newest->buffer;
    if (buffer->n_datas > 0 && buffer->datas[0].data != nullptr && buffer->datas[0].chunk->size > 0) {
      const spa_data& d = buffer->datas[0];
      const int width = int(self->format.size.width);
      const int height = int(self->format.size.height);
      const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
      if (width > 0 && height > 0 && std::int64_t(stride) * height <= std::int64_t(d.maxsize)) {
        const auto* pixels = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
        if (self->hooks.frame) self->hooks.frame({pixels, stride, width, height});
      }
    }
    pw_stream_queue_buffer(self->stream, newest);
  }

  ~State() {
    if (loop != nullptr) pw_thread_loop_stop(loop);
    if (stream != nullptr) pw_stream_destroy(stream);
    if (core != nullptr) pw_core_disconnect(core);
    if (context != nullptr) pw_context_destroy(context);
    if (loop != nullptr) pw_thread_loop_destroy(loop);
  }
};

namespace {

const pw_stream_events& streamEvents() {
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = &PipeWireFrames::State::onStateChanged;
    e.param_changed = &PipeWireFrames::State::onParamChanged;
    e.process = &PipeWireFrames::State::onProcess;
    return e;
  }();
  return events;
}

}  // namespace

std::unique_ptr<PipeWireFrames> PipeWireFrames::connect(std::uint32_t node, Hooks hooks,
                                                       std::optional<std::pair<int, int>> size, int remote) {
  // Owned from here on; PipeWire takes it over once connecting begins.
  struct RemoteFd {
    int fd;
    ~RemoteFd() {
      if (fd >= 0) ::close(fd);
    }
  } remoteFd{remote};
  static std::once_flag initialized;
  std::call_once(initialized, [] { pw_init(nullptr, nullptr); });
  auto state = std::make_unique<State>();
  state->hooks = std::move(hooks);
  state->loop = pw_thread_loop_new("halvix-screen", nullptr);
  if (state->loop == nullptr) throw remotedesktop::RemoteDesktopError("Couldn't start PipeWire's thread.");
  state->context = pw_context_new(pw_thread_loop_get_loop(state->loop), nullptr, 0);
  if (state->context == nullptr) throw remotedesktop::RemoteDesktopError("Couldn't start a PipeWire context.");
  if (pw_thread_loop_start(state->loop) < 0) throw remotedesktop::RemoteDesktopError("Couldn't start PipeWire's thread.");
  pw_thread_loop_lock(state->loop);
  if (remoteFd.fd >= 0) {
    state->core = pw_context_connect_fd(state->context, std::exchange(remoteFd.fd, -1), nullptr, 0);
  } else {
    state->core = pw_context_connect(state->context, nullptr, 0);
  }
  if (state->core == nullptr) {
    pw_thread_loop_unlock(state->loop);
    throw remotedesktop::RemoteDesktopError("Couldn't reach PipeWire, which carries the desktop's screen.");
  }
  state->stream = pw_stream_new(state->core, "Halvix screen",
                                pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                  PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  pw_stream_add_listener(state->stream, &state->listener, &streamEvents(), state.get());
  std::uint8_t buffer[1024];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const spa_pod* params[] = {size ? hx_screen_formats_sized(&builder, size->first, size->second)
                                 : hx_screen_formats(&builder)};
  const int r = pw_stream_connect(state->stream, PW_DIRECTION_INPUT, node,
                                  pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
  pw_thread_loop_unlock(state->loop);
  if (r < 0) throw remotedesktop::RemoteDesktopError("Couldn't connect to the desktop's screen stream.");
  return std::unique_ptr<PipeWireFrames>(new PipeWireFrames(std::move(state)));
}

PipeWireFrames::PipeWireFrames(std::unique_ptr<State> state) : state_(std::move(state)) {}

PipeWireFrames::~PipeWireFrames() = default;

}  // namespace hx::remotedesktop_detail
