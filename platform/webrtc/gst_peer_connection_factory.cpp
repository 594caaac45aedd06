// The WebRTC engine over webrtcbin. Every GStreamer and libnice type of
// Halvix lives in this file.
//
// Threads: webrtcbin raises its signals and promise replies on its own
// threads. Each handler takes what it needs there and posts the rest to the
// connection's loop, holding the connection only weakly; whatever reaches
// the loop after close() is dropped there. Only three things run on engine
// threads by design: data-channel messages delivered there on request,
// key-frame requests, and received video frames.

#define GST_USE_UNSTABLE_API
#include "platform/webrtc/gst_peer_connection_factory.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"
#include "platform/runtime/loop_thread.h"
#include "platform/webrtc/av1_rtp_packetizer.h"
#include "platform/webrtc/gst_initialization.h"
#include "platform/webrtc/sdp_text.h"
#include "platform/webrtc/webrtcbin_stats.h"

namespace hx::webrtc {
namespace {

const Logger kLog("webrtc");

// Jitter-buffer latency of received media: desktop video is played as soon
// as it is whole.
constexpr guint kJitterBufferLatencyMs = 10;
// First payload type of the offered video codecs (dynamic range 96-127).
constexpr int kFirstVideoPayloadType = 96;
constexpr guint kClockRate = 90000;
// Access units waiting in the sender's queue before the oldest is dropped.
constexpr guint64 kSenderQueueBytes = 8 * 1024 * 1024;
// Payload bytes of the packets the engine writes itself: the payloaders'
// 1400-byte packets less the RTP header.
constexpr std::size_t kOwnPacketPayload = 1400 - 12;
// Received frames kept in the RTP timestamp table (a frame's packets all
// carry its one timestamp).
constexpr std::size_t kTimestampTableSize = 64;

// --- GObject ownership -------------------------------------------------------

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

template <class T>
GRef<T> adopt(T* object) {
  return GRef<T>(object);
}

template <class T>
GRef<T> retain(T* object) {
  if (object != nullptr) g_object_ref(object);
  return GRef<T>(object);
}

// A weak reference handed to a C callback as its user data; freed with the
// signal connection or the callback table.
template <class T>
struct WeakBox {
  std::weak_ptr<T> weak;
};
template <class T>
gpointer box(const std::shared_ptr<T>& owner) {
  return new WeakBox<T>{owner};
}
template <class T>
void unboxClosure(gpointer data, GClosure*) {
  delete static_cast<WeakBox<T>*>(data);
}
template <class T>
void unboxNotify(gpointer data) {
  delete static_cast<WeakBox<T>*>(data);
}
template <class T>
std::shared_ptr<T> lock(gpointer data) {
  return static_cast<WeakBox<T>*>(data)->weak.lock();
}

// Connects `handler` to `signal` with a weak reference to `owner`.
template <class T, class F>
gulong connectWeak(gpointer instance, const char* signal, F* handler,
                   const std::shared_ptr<T>& owner) {
  return g_signal_connect_data(instance, signal, G_CALLBACK(handler), box(owner), unboxClosure<T>,
                               GConnectFlags(0));
}

std::string takeString(gchar* text) {
  std::string result = text != nullptr ? text : "";
  g_free(text);
  return result;
}

// --- conversions -------------------------------------------------------------

DataChannelState toChannelState(GstWebRTCDataChannelState state) {
  switch (state) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN:
      return DataChannelState::open;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING:
      return DataChannelState::closing;
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED:
      return DataChannelState::closed;
    default:
      return DataChannelState::connecting;
  }
}

PeerConnectionState toConnectionState(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::new_;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::closed;
  }
  return PeerConnectionState::closed;
}

IceConnectionState toIceState(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnectionState::new_;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnectionState::checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnectionState::connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnectionState::completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnectionState::failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnectionState::disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnectionState::closed;
  }
  return IceConnectionState::closed;
}

SignalingState toSignalingState(GstWebRTCSignalingState state) {
  switch (state) {
    case GST_WEBRTC_SIGNALING_STATE_STABLE:
      return SignalingState::stable;
    case GST_WEBRTC_SIGNALING_STATE_CLOSED:
      return SignalingState::closed;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER:
      return SignalingState::haveLocalOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER:
      return SignalingState::haveRemoteOffer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_PRANSWER:
      return SignalingState::haveLocalPrAnswer;
    case GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER:
      return SignalingState::haveRemotePrAnswer;
  }
  return SignalingState::closed;
}

std::optional<SessionDescription> descriptionFrom(GstWebRTCSessionDescription* description) {
  if (description == nullptr) return std::nullopt;
  std::optional<SessionDescription> result;
  if (description->type == GST_WEBRTC_SDP_TYPE_OFFER ||
      description->type == GST_WEBRTC_SDP_TYPE_ANSWER) {
    result = SessionDescription{
        description->type == GST_WEBRTC_SDP_TYPE_OFFER ? SdpType::offer : SdpType::answer,
        takeString(gst_sdp_message_as_text(description->sdp))};
  }
  gst_webrtc_session_description_free(description);
  return result;
}

std::optional<std::string> promiseError(GstPromise* promise) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED)
    return "The operation was interrupted.";
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply == nullptr) return std::nullopt;
  GError* error = nullptr;
  if (gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  }
  if (error == nullptr) return std::nullopt;
  std::string message = error->message;
  g_error_free(error);
  return message;
}

// A GValue as JSON for the statistics; nested structures become objects.
Json jsonOf(const GValue* value);

Json jsonOf(const GstStructure* structure) {
  Json object = Json::object();
  const int count = gst_structure_n_fields(structure);
  for (int i = 0; i < count; ++i) {
    const char* name = gst_structure_nth_field_name(structure, static_cast<guint>(i));
    object[name] = jsonOf(gst_structure_get_value(structure, name));
  }
  return object;
}

Json jsonOf(const GValue* value) {
  const GType type = G_VALUE_TYPE(value);
  if (type == G_TYPE_STRING) {
    const char* text = g_value_get_string(value);
    return text != nullptr ? Json(text) : Json();
  }
  if (type == G_TYPE_BOOLEAN) return static_cast<bool>(g_value_get_boolean(value));
  if (type == G_TYPE_INT) return g_value_get_int(value);
  if (type == G_TYPE_UINT) return g_value_get_uint(value);
  if (type == G_TYPE_INT64) return g_value_get_int64(value);
  if (type == G_TYPE_UINT64) return g_value_get_uint64(value);
  if (type == G_TYPE_DOUBLE) return g_value_get_double(value);
  if (type == G_TYPE_FLOAT) return static_cast<double>(g_value_get_float(value));
  if (type == GST_TYPE_STRUCTURE) {
    const GstStructure* nested = gst_value_get_structure(value);
    return nested != nullptr ? jsonOf(nested) : Json();
  }
  if (G_TYPE_IS_ENUM(type)) return g_value_get_enum(value);
  return Json();
}

std::vector<DesktopRTCStatistic> rawStatistics(const GstStructure* reply) {
  std::vector<DesktopRTCStatistic> entries;
  if (reply == nullptr) return entries;
  const int count = gst_structure_n_fields(reply);
  for (int i = 0; i < count; ++i) {
    const GValue* value =
        gst_structure_get_value(reply, gst_structure_nth_field_name(reply, static_cast<guint>(i)));
    if (G_VALUE_TYPE(value) != GST_TYPE_STRUCTURE) continue;
    const GstStructure* stat = gst_value_get_structure(value);
    if (stat == nullptr) continue;
    const char* id = gst_structure_get_string(stat, "id");
    // The type is an enumeration whose nick is the W3C type name.
    std::string type = gst_structure_get_name(stat);
    DesktopRTCStatistic::Values members;
    const int fields = gst_structure_n_fields(stat);
    for (int f = 0; f < fields; ++f) {
      const char* name = gst_structure_nth_field_name(stat, static_cast<guint>(f));
      if (std::string_view(name) == "type") continue;
      members[name] = jsonOf(gst_structure_get_value(stat, name));
    }
    entries.emplace_back(id != nullptr ? id : "", std::move(type), std::move(members));
  }
  return entries;
}

// --- data channel ------------------------------------------------------------

class BinDataChannel final : public DataChannel,
                             public std::enable_shared_from_this<BinDataChannel> {
 public:
  BinDataChannel(EventLoop& loop, GstWebRTCDataChannel* channel)
      : loop_(loop), channel_(retain(channel)) {
    gchar* label = nullptr;
    gchar* protocol = nullptr;
    gboolean ordered = TRUE;
    gint maxRetransmits = -1;
    gint id = -1;
    g_object_get(channel, "label", &label, "protocol", &protocol, "ordered", &ordered,
                 "max-retransmits", &maxRetransmits, "id", &id, nullptr);
    label_ = takeString(label);
    protocol_ = takeString(protocol);
    ordered_ = ordered != FALSE;
    if (maxRetransmits >= 0) maxRetransmits_ = maxRetransmits;
    if (id >= 0) id_ = id;
  }

  // Connects the signals; separate from construction because the handlers
  // hold weak references to this object.
  void wire() {
    auto self = shared_from_this();
    gpointer instance = channel_.get();
    handlers_.push_back(connectWeak(instance, "on-message-data", &onMessageData, self));
    handlers_.push_back(connectWeak(instance, "on-message-string", &onMessageString, self));
    handlers_.push_back(connectWeak(instance, "notify::ready-state", &onReadyState, self));
    handlers_.push_back(connectWeak(instance, "notify::buffered-amount", &onBufferedAmount, self));
    if (state() == DataChannelState::open) wasOpened_ = true;
  }

  // Cuts every tie to the caller; called by the connection's close().
  void detach() {
    {
      std::lock_guard guard(mutex_);
      if (detached_) return;
      detached_ = true;
      callbacks_ = {};
      pending_.clear();
    }
    for (const gulong handler : handlers_) g_signal_handler_disconnect(channel_.get(), handler);
    handlers_.clear();
    gst_webrtc_data_channel_close(channel_.get());
  }

  const std::string& label() const override { return label_; }
  bool ordered() const override { return ordered_; }
  std::optional<int> maxRetransmits() const override { return maxRetransmits_; }

  DataChannelState state() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_.get(), "ready-state", &state, nullptr);
    return toChannelState(state);
  }

  std::uint64_t bufferedAmount() const override {
    guint64 amount = 0;
    g_object_get(channel_.get(), "buffered-amount", &amount, nullptr);
    return amount;
  }

  bool send(ByteView data, bool binary) override {
    if (detached_.load() || state() != DataChannelState::open) return false;
    if (data.size() > kMaxMessageBytes) return false;
    if (bufferedAmount() + data.size() > kMaxBufferedBytes) return false;
    GError* error = nullptr;
    gboolean sent = FALSE;
    if (binary) {
      GBytes* bytes = g_bytes_new(data.data(), data.size());
      sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &error);
      g_bytes_unref(bytes);
    } else {
      const std::string text(reinterpret_cast<const char*>(data.data()), data.size());
      sent = gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &error);
    }
    if (error != nullptr) {
      kLog.debug("data channel " + label_ + " refused " + std::to_string(data.size()) +
                 " bytes: " + error->message);
      g_error_free(error);
    }
    if (sent == FALSE) return false;
    messagesSent_.fetch_add(1);
    bytesSent_.fetch_add(data.size());
    return true;
  }

  void setCallbacks(DataChannelCallbacks callbacks, MessageDelivery delivery) override {
    std::unique_lock guard(mutex_);
    if (detached_) return;
    callbacks_ = std::move(callbacks);
    delivery_ = delivery;
    auto pending = std::move(pending_);
    pending_.clear();
    if (!callbacks_.onMessage) {
      pending_ = std::move(pending);
      return;
    }
    if (delivery_ == MessageDelivery::receivingThread) {
      // Under the lock, so a message arriving meanwhile waits its turn.
      for (const auto& [bytes, binary] : pending) callbacks_.onMessage(bytes, binary);
      return;
    }
    auto onMessage = callbacks_.onMessage;
    guard.unlock();
    for (const auto& [bytes, binary] : pending) onMessage(bytes, binary);
  }

  void close() override { gst_webrtc_data_channel_close(channel_.get()); }

  EngineCounters::Channel counters() const {
    return EngineCounters::Channel{label_,
                                   protocol_,
                                   id_,
                                   state(),
                                   wasOpened_.load(),
                                   messagesSent_.load(),
                                   bytesSent_.load(),
                                   messagesReceived_.load(),
                                   bytesReceived_.load()};
  }

 private:
  static void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto self = lock<BinDataChannel>(data);
    if (!self || bytes == nullptr) return;
    gsize size = 0;
    const auto* begin = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
    self->received(ByteView(begin, size), true);
  }

  static void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
    auto self = lock<BinDataChannel>(data);
    if (!self || text == nullptr) return;
    self->received(ByteView(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)), false);
  }

  static void onReadyState(GObject*, GParamSpec*, gpointer data) {
    auto self = lock<BinDataChannel>(data);
    if (!self) return;
    const DataChannelState state = self->state();
    if (state == DataChannelState::open) self->wasOpened_ = true;
    self->loop_.post([weak = self->weak_from_this(), state] {
      auto channel = weak.lock();
      if (!channel) return;
      std::function<void(DataChannelState)> callback;
      {
        std::lock_guard guard(channel->mutex_);
        if (channel->detached_) return;
        callback = channel->callbacks_.onStateChange;
      }
      if (callback) callback(state);
    });
  }

  static void onBufferedAmount(GObject*, GParamSpec*, gpointer data) {
    auto self = lock<BinDataChannel>(data);
    // A burst of changes becomes one call: the callback reads the amount.
    if (!self || self->bufferedChangePosted_.exchange(true)) return;
    self->loop_.post([weak = self->weak_from_this()] {
      auto channel = weak.lock();
      if (!channel) return;
      channel->bufferedChangePosted_ = false;
      std::function<void()> callback;
      {
        std::lock_guard guard(channel->mutex_);
        if (channel->detached_) return;
        callback = channel->callbacks_.onBufferedAmountChange;
      }
      if (callback) callback();
    });
  }

  void received(ByteView data, bool binary) {
    messagesReceived_.fetch_add(1);
    bytesReceived_.fetch_add(data.size());
    {
      std::lock_guard guard(mutex_);
      if (detached_) return;
      if (delivery_ == MessageDelivery::receivingThread) {
        if (callbacks_.onMessage) {
          callbacks_.onMessage(data, binary);
        } else {
          pending_.emplace_back(Bytes(data.begin(), data.end()), binary);
        }
        return;
      }
    }
    loop_.post(
        [weak = weak_from_this(), bytes = Bytes(data.begin(), data.end()), binary]() mutable {
          auto channel = weak.lock();
          if (!channel) return;
          std::function<void(ByteView, bool)> callback;
          {
            std::lock_guard guard(channel->mutex_);
            if (channel->detached_) return;
            if (!channel->callbacks_.onMessage || !channel->pending_.empty()) {
              channel->pending_.emplace_back(std::move(bytes), binary);
              return;
            }
            callback = channel->callbacks_.onMessage;
          }
          callback(bytes, binary);
        });
  }

  EventLoop& loop_;
  GRef<GstWebRTCDataChannel> channel_;
  std::string label_;
  std::string protocol_;
  bool ordered_ = true;
  std::optional<int> maxRetransmits_;
  std::optional<int> id_;
  std::vector<gulong> handlers_;

  mutable std::mutex mutex_;
  DataChannelCallbacks callbacks_;
  MessageDelivery delivery_ = MessageDelivery::loop;
  std::vector<std::pair<Bytes, bool>> pending_;
  std::atomic<bool> detached_ = false;

  std::atomic<bool> bufferedChangePosted_ = false;
  std::atomic<bool> wasOpened_ = false;
  std::atomic<std::uint64_t> messagesSent_ = 0;
  std::atomic<std::uint64_t> bytesSent_ = 0;
  std::atomic<std::uint64_t> messagesReceived_ = 0;
  std::atomic<std::uint64_t> bytesReceived_ = 0;
};

// --- video sender ------------------------------------------------------------

GQuark capsQuark() {
  static const GQuark quark = g_quark_from_static_string("hx-answer-caps");
  return quark;
}

// Answers a caps query with the caps kept on `pad`: what webrtcbin offers
// before negotiation, and what the payloader may produce after it.
GstPadProbeReturn answerCapsQuery(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (query == nullptr || GST_QUERY_TYPE(query) != GST_QUERY_CAPS) return GST_PAD_PROBE_OK;
  auto* caps = static_cast<GstCaps*>(g_object_get_qdata(G_OBJECT(data), capsQuark()));
  if (caps == nullptr) return GST_PAD_PROBE_OK;
  GstCaps* filter = nullptr;
  gst_query_parse_caps(query, &filter);
  GstCaps* result = filter != nullptr ? gst_caps_intersect(caps, filter) : gst_caps_ref(caps);
  gst_query_set_caps_result(query, result);
  gst_caps_unref(result);
  return GST_PAD_PROBE_HANDLED;
}

void keepCaps(GstPad* pad, GstCaps* caps) {
  g_object_set_qdata_full(G_OBJECT(pad), capsQuark(), caps,
                          reinterpret_cast<GDestroyNotify>(gst_caps_unref));
}

GstStructure* rtpStructure(const VideoCodec& codec, int payloadType, std::uint32_t ssrc,
                           bool withParameters) {
  GstStructure* structure = gst_structure_new(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
      codec.name.c_str(), "payload", G_TYPE_INT, payloadType, "clock-rate", G_TYPE_INT,
      static_cast<int>(kClockRate), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  if (withParameters) {
    for (const auto& [key, value] : codec.parameters) {
      gst_structure_set(structure, key.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    }
    // Every peer asks for key frames by PLI; NACK and FIR are offered too.
    gst_structure_set(structure, "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli",
                      G_TYPE_BOOLEAN, TRUE, "rtcp-fb-ccm-fir", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return structure;
}

std::uint32_t randomSsrc() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::lock_guard guard(mutex);
  return std::uniform_int_distribution<std::uint32_t>(1, 0xFFFFFFF0u)(generator);
}

// How the engine puts a codec's frames into RTP: the payloader element and
// the caps of what the encoder hands it. AV1 has no payloader in GStreamer
// 1.22: the sender cuts its packets itself (av1_rtp_packetizer.h).
struct Packetizer {
  const char* element;  // null: the sender's own packets
  const char* media;
  bool annexB;  // H.264 and H.265 access units in Annex-B form
};

std::optional<Packetizer> packetizerFor(const std::string& codec) {
  if (codec == "H265") return Packetizer{"rtph265pay", "video/x-h265", true};
  if (codec == "H264") return Packetizer{"rtph264pay", "video/x-h264", true};
  if (codec == "VP9") return Packetizer{"rtpvp9pay", "video/x-vp9", false};
  if (codec == "AV1") return Packetizer{nullptr, "application/x-rtp", false};
  return std::nullopt;
}

bool hasElement(const char* name) {
  GstElementFactory* factory = gst_element_factory_find(name);
  if (factory == nullptr) return false;
  gst_object_unref(factory);
  return true;
}

}  // namespace

std::vector<VideoCodec> nativeVideoCodecs() {
  ensureGstInitialized();
  std::vector<VideoCodec> codecs;
  if (hasElement("rtpvp9pay")) codecs.push_back({"VP9", {{"profile-id", "0"}}});
  codecs.push_back({"AV1", {{"level-idx", "5"}, {"profile", "0"}, {"tier", "0"}}});
  return codecs;
}

namespace {

class BinVideoSender final : public EncodedVideoSender,
                             public std::enable_shared_from_this<BinVideoSender> {
 public:
  BinVideoSender(EventLoop& loop, GstElement* pipeline, EncodedVideoTrackInit init,
                 std::uint32_t ssrc)
      : loop_(loop), pipeline_(pipeline), init_(std::move(init)), ssrc_(ssrc) {
    parameters_.encodings.push_back({});
  }

  // Adds the source bin and links it to a new webrtcbin sink pad. Before
  // negotiation the bin answers caps queries with every offered codec.
  bool attach(GstElement* webrtc) {
    bin_ = retain(gst_bin_new(nullptr));
    ghost_ = gst_ghost_pad_new_no_target("src", GST_PAD_SRC);
    GstCaps* offer = gst_caps_new_empty();
    for (std::size_t i = 0; i < init_.codecs.size(); ++i) {
      gst_caps_append_structure(offer,
                                rtpStructure(init_.codecs[i], payloadTypeOf(i), ssrc_, true));
    }
    keepCaps(ghost_, offer);
    gst_pad_add_probe(ghost_, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, answerCapsQuery, ghost_, nullptr);
    gst_element_add_pad(bin_.get(), ghost_);
    gst_bin_add(GST_BIN(pipeline_), GST_ELEMENT(g_object_ref(bin_.get())));

    sinkPad_ = adopt(gst_element_request_pad_simple(webrtc, "sink_%u"));
    if (!sinkPad_ || gst_pad_link(ghost_, sinkPad_.get()) != GST_PAD_LINK_OK) return false;
    if (!init_.streamIds.empty())
      g_object_set(sinkPad_.get(), "msid", init_.streamIds.front().c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sinkPad_.get(), "transceiver", &transceiver, nullptr);
    transceiver_ = adopt(transceiver);
    if (!transceiver_) return false;
    g_object_set(transceiver, "codec-preferences", offer, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    gst_element_sync_state_with_parent(bin_.get());
    return true;
  }

  // Chooses the codec from the peer's description: the first payload type
  // of our m-line that is one of ours. Loop thread.
  void negotiate(const std::string& remoteSdp) {
    guint mline = G_MAXUINT;
    g_object_get(transceiver_.get(), "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT) return;
    std::optional<std::size_t> chosen;
    for (const int type : sdp::mediaPayloadTypes(remoteSdp, static_cast<int>(mline))) {
      const int index = type - kFirstVideoPayloadType;
      if (index >= 0 && static_cast<std::size_t>(index) < init_.codecs.size()) {
        chosen = static_cast<std::size_t>(index);
        break;
      }
    }
    if (!chosen || chosen == codecIndex_) return;
    buildChain(*chosen);
    std::function<void(const VideoCodec&)> negotiated;
    {
      std::lock_guard guard(mutex_);
      negotiated = callbacks_.onCodecNegotiated;
    }
    if (negotiated) negotiated(init_.codecs[*chosen]);
    requestKeyFrame();
  }

  void setConnected(bool connected) {
    const bool was = connected_.exchange(connected);
    if (connected && !was) requestKeyFrame();
  }

  void detach() {
    std::lock_guard guard(mutex_);
    detached_ = true;
    callbacks_ = {};
    appsrc_.reset();
  }

  const std::string& trackId() const override { return init_.trackId; }

  std::optional<VideoCodec> negotiatedCodec() const override {
    std::lock_guard guard(mutex_);
    if (!codecIndex_) return std::nullopt;
    return init_.codecs[*codecIndex_];
  }

  bool sendFrame(ByteView accessUnit, const EncodedFrameInfo& info) override {
    if (accessUnit.empty() || !connected_.load()) return false;
    GRef<GstElement> appsrc;
    GstClockTime pts = 0;
    bool ownPacketsNow = false;
    RtpHeader rtp;
    {
      std::lock_guard guard(mutex_);
      if (detached_ || !appsrc_) return false;
      appsrc = retain(appsrc_.get());
      // The RTP timestamp follows the running time at which the unit enters
      // the pipeline; it only ever grows.
      GstClock* clock = gst_element_get_clock(pipeline_);
      if (clock == nullptr) return false;
      const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
      gst_object_unref(clock);
      pts = std::max(now, lastPts_ + 1);
      lastPts_ = pts;
      ++frames_;
      if (info.width > 0 && info.height > 0) {
        width_ = info.width;
        height_ = info.height;
      }
      encodeSeconds_ += std::max(0.0, info.encodeSeconds);
      ownPacketsNow = ownPackets_;
      if (ownPacketsNow) {
        rtp.payloadType = payloadTypeOf(*codecIndex_);
        rtp.timestamp = timestampOffset_ + static_cast<std::uint32_t>(
                                               gst_util_uint64_scale(pts, kClockRate, GST_SECOND));
        rtp.sequence = &sequence_;
      }
    }
    if (ownPacketsNow) return sendPackets(appsrc.get(), accessUnit, info.keyFrame, pts, rtp);
    GstBuffer* buffer = gst_buffer_new_memdup(accessUnit.data(), accessUnit.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    if (!info.keyFrame) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer) == GST_FLOW_OK;
  }

  RtpParameters parameters() const override {
    std::lock_guard guard(mutex_);
    return parameters_;
  }

 private:
  struct RtpHeader {
    int payloadType = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t* sequence = nullptr;  // guarded by mutex_
  };

  // One AV1 temporal unit as RTP packets of at most kMtuPayload bytes, the
  // last one marked.
  bool sendPackets(GstElement* appsrc, ByteView unit, bool key, GstClockTime pts,
                   const RtpHeader& rtp) {
    const std::vector<Bytes> payloads = av1RtpPayloads(unit, kOwnPacketPayload, key);
    if (payloads.empty()) return false;
    std::uint16_t first = 0;
    {
      std::lock_guard guard(mutex_);
      first = *rtp.sequence;
      *rtp.sequence = static_cast<std::uint16_t>(first + payloads.size());
    }
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      GstBuffer* buffer = gst_rtp_buffer_new_allocate(static_cast<guint>(payloads[i].size()), 0, 0);
      GstRTPBuffer packet = GST_RTP_BUFFER_INIT;
      if (!gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &packet)) {
        gst_buffer_unref(buffer);
        return false;
      }
      gst_rtp_buffer_set_payload_type(&packet, static_cast<guint8>(rtp.payloadType));
      gst_rtp_buffer_set_ssrc(&packet, ssrc_);
      gst_rtp_buffer_set_seq(&packet, static_cast<guint16>(first + i));
      gst_rtp_buffer_set_timestamp(&packet, rtp.timestamp);
      gst_rtp_buffer_set_marker(&packet, i + 1 == payloads.size());
      std::memcpy(gst_rtp_buffer_get_payload(&packet), payloads[i].data(), payloads[i].size());
      gst_rtp_buffer_unmap(&packet);
      GST_BUFFER_PTS(buffer) = pts;
      GST_BUFFER_DTS(buffer) = pts;
      if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
      if (gst_app_src_push_buffer(GST_APP_SRC(appsrc), buffer) != GST_FLOW_OK) return false;
    }
    return true;
  }

 public:
  bool setParameters(const RtpParameters& parameters) override {
    std::lock_guard guard(mutex_);
    if (parameters.encodings.size() != parameters_.encodings.size()) return false;
    parameters_ = parameters;
    return true;
  }

  BitrateSettings bitrates() const override {
    std::lock_guard guard(mutex_);
    return bitrates_;
  }

  void setBitrates(const BitrateSettings& bitrates) {
    std::lock_guard guard(mutex_);
    bitrates_ = bitrates;
  }

  void setCallbacks(Callbacks callbacks) override {
    std::lock_guard guard(mutex_);
    if (!detached_) callbacks_ = std::move(callbacks);
  }

  EngineCounters::Sender counters() const {
    std::lock_guard guard(mutex_);
    return {ssrc_, frames_, width_, height_, encodeSeconds_};
  }

  void requestKeyFrame() {
    std::function<void()> callback;
    {
      std::lock_guard guard(mutex_);
      callback = callbacks_.onKeyFrameRequest;
    }
    if (callback) callback();
  }

 private:
  static int payloadTypeOf(std::size_t index) {
    return kFirstVideoPayloadType + static_cast<int>(index);
  }

  // appsrc ! rtp<codec>pay ! webrtcbin, for the chosen codec.
  void buildChain(std::size_t index) {
    const VideoCodec& codec = init_.codecs[index];
    const std::optional<Packetizer> packetizer = packetizerFor(codec.name);
    if (!packetizer) {
      kLog.warning("no packetizer for video codec " + codec.name);
      return;
    }
    if (chain_) {
      gst_ghost_pad_set_target(GST_GHOST_PAD(ghost_), nullptr);
      gst_element_set_state(chain_.get(), GST_STATE_NULL);
      gst_bin_remove(GST_BIN(bin_.get()), chain_.get());
      chain_.reset();
    }
    GstElement* chain = gst_bin_new(nullptr);
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    const bool ownPackets = packetizer->element == nullptr;
    GstElement* payloader =
        ownPackets ? nullptr : gst_element_factory_make(packetizer->element, nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (appsrc == nullptr || (payloader == nullptr && !ownPackets) || filter == nullptr) {
      kLog.error("GStreamer lacks appsrc or the " + codec.name + " packetizer");
      return;
    }
    const int payloadType = payloadTypeOf(index);
    GstCaps* output = gst_caps_new_full(rtpStructure(codec, payloadType, ssrc_, false), nullptr);
    GstCaps* input =
        ownPackets ? gst_caps_ref(output) : gst_caps_new_empty_simple(packetizer->media);
    if (packetizer->annexB) {
      gst_caps_set_simple(input, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                          G_TYPE_STRING, "au", nullptr);
    }
    g_object_set(appsrc, "caps", input, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 FALSE, "max-bytes", kSenderQueueBytes, "leaky-type", 2 /* downstream */, nullptr);
    gst_caps_unref(input);
    if (payloader != nullptr) g_object_set(payloader, "pt", payloadType, "ssrc", ssrc_, nullptr);
    if (ownPackets) {
      // Nothing to set: the sender writes the packets' headers.
    } else if (packetizer->annexB) {
      // config-interval 0: the encoders put the parameter sets in front of
      // every key frame themselves. The payloader's own would go in front of
      // each slice of a key frame, where a receiver takes them for the start
      // of a new picture and cuts the key frame into pieces.
      g_object_set(payloader, "config-interval", 0, "aggregate-mode", 1 /* zero-latency */,
                   nullptr);
    } else {
      // Receivers keep VP9 pictures apart by their 15-bit picture ID.
      g_object_set(payloader, "picture-id-mode", 2, nullptr);
    }
    g_object_set(filter, "caps", output, nullptr);
    if (ownPackets) {
      gst_bin_add_many(GST_BIN(chain), appsrc, filter, nullptr);
      gst_element_link_many(appsrc, filter, nullptr);
    } else {
      gst_bin_add_many(GST_BIN(chain), appsrc, payloader, filter, nullptr);
      gst_element_link_many(appsrc, payloader, filter, nullptr);
    }

    // The payloader negotiates with these bare caps, not with the offer's
    // format parameters (its H.264 side would read "profile-level-id" as a
    // constraint on the stream it is given).
    GstPad* payloaderSrc = gst_element_get_static_pad(ownPackets ? appsrc : payloader, "src");
    keepCaps(payloaderSrc, output);
    gst_pad_add_probe(payloaderSrc, GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, answerCapsQuery,
                      payloaderSrc, nullptr);
    gst_object_unref(payloaderSrc);
    keepCaps(ghost_, gst_caps_ref(output));

    GstPad* appsrcPad = gst_element_get_static_pad(appsrc, "src");
    gst_pad_add_probe(appsrcPad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, &onUpstreamEvent,
                      box(shared_from_this()), unboxNotify<BinVideoSender>);
    gst_object_unref(appsrcPad);

    GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
    GstPad* chainSrc = gst_ghost_pad_new("src", filterSrc);
    gst_object_unref(filterSrc);
    gst_element_add_pad(chain, chainSrc);
    gst_bin_add(GST_BIN(bin_.get()), chain);
    gst_ghost_pad_set_target(GST_GHOST_PAD(ghost_), chainSrc);
    gst_element_sync_state_with_parent(chain);

    std::lock_guard guard(mutex_);
    chain_ = retain(chain);
    appsrc_ = retain(appsrc);
    codecIndex_ = index;
    ownPackets_ = ownPackets;
  }

  // A key-unit request reaches the source as an upstream event: from the
  // peer's PLI or FIR through the RTP session.
  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (event != nullptr && isForceKeyUnit(event)) {
      if (auto self = lock<BinVideoSender>(data)) self->requestKeyFrame();
    }
    return GST_PAD_PROBE_OK;
  }

  static bool isForceKeyUnit(GstEvent* event) {
    const GstStructure* structure = gst_event_get_structure(event);
    return structure != nullptr && gst_structure_has_name(structure, "GstForceKeyUnit");
  }

  EventLoop& loop_;
  GstElement* pipeline_;
  const EncodedVideoTrackInit init_;
  const std::uint32_t ssrc_;
  GRef<GstElement> bin_;
  GstPad* ghost_ = nullptr;  // owned by bin_
  GRef<GstPad> sinkPad_;
  GRef<GstWebRTCRTPTransceiver> transceiver_;
  GRef<GstElement> chain_;
  std::atomic<bool> connected_ = false;

  mutable std::mutex mutex_;
  Callbacks callbacks_;
  bool detached_ = false;
  GRef<GstElement> appsrc_;
  std::optional<std::size_t> codecIndex_;
  // AV1: the sender writes the RTP packets itself, numbering them on from
  // a random start and stamping them from a random offset.
  bool ownPackets_ = false;
  std::uint16_t sequence_ = static_cast<std::uint16_t>(randomSsrc());
  std::uint32_t timestampOffset_ = randomSsrc();
  GstClockTime lastPts_ = 0;
  RtpParameters parameters_;
  BitrateSettings bitrates_;
  std::uint64_t frames_ = 0;
  int width_ = 0;
  int height_ = 0;
  double encodeSeconds_ = 0;
};

// --- remote video track --------------------------------------------------------

// How the engine takes a codec's frames out of RTP.
struct Depacketizer {
  const char* element;
  const char* media;
  bool annexB;
};

std::optional<Depacketizer> depacketizerFor(const std::string& codec) {
  if (codec == "H265") return Depacketizer{"rtph265depay", "video/x-h265", true};
  if (codec == "H264") return Depacketizer{"rtph264depay", "video/x-h264", true};
  if (codec == "VP9") return Depacketizer{"rtpvp9depay", "video/x-vp9", false};
  // GStreamer 1.22 has no AV1 depayloader: the track joins the packets itself.
  if (codec == "AV1") return Depacketizer{nullptr, "application/x-rtp", false};
  return std::nullopt;
}

class BinRemoteTrack final : public RemoteVideoTrack,
                             public std::enable_shared_from_this<BinRemoteTrack> {
 public:
  BinRemoteTrack(std::string trackId, std::string codecName, std::string padName, int payloadType,
                 std::uint32_t ssrc)
      : trackId_(std::move(trackId)),
        codecName_(std::move(codecName)),
        padName_(std::move(padName)),
        payloadType_(payloadType),
        ssrc_(ssrc) {}

  const std::string& trackId() const override { return trackId_; }
  const std::string& codecName() const override { return codecName_; }

  void setSink(Sink sink) override {
    std::lock_guard guard(mutex_);
    if (!detached_) sink_ = std::move(sink);
  }

  void detach() {
    std::lock_guard guard(mutex_);
    detached_ = true;
    sink_ = nullptr;
  }

  // rtp<codec>depay ! capsfilter ! appsink, hung off webrtcbin's `pad`.
  bool attach(GstElement* pipeline, GstPad* pad) {
    const std::optional<Depacketizer> depacketizer = depacketizerFor(codecName_);
    if (!depacketizer) return false;
    if (depacketizer->element == nullptr) return attachPacketSink(pipeline, pad);
    GstElement* depayloader = gst_element_factory_make(depacketizer->element, nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (depayloader == nullptr || filter == nullptr || sink == nullptr) return false;
    GstCaps* caps = gst_caps_new_empty_simple(depacketizer->media);
    if (depacketizer->annexB) {
      gst_caps_set_simple(caps, "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                          G_TYPE_STRING, "au", nullptr);
    }
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, "max-buffers", 8u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, box(shared_from_this()),
                               unboxNotify<BinRemoteTrack>);

    GstPad* depaySink = gst_element_get_static_pad(depayloader, "sink");
    gst_pad_add_probe(depaySink, GST_PAD_PROBE_TYPE_BUFFER, &onPacket, box(shared_from_this()),
                      unboxNotify<BinRemoteTrack>);
    gst_bin_add_many(GST_BIN(pipeline), depayloader, filter, sink, nullptr);
    gst_element_link_many(depayloader, filter, sink, nullptr);
    for (GstElement* element : {sink, filter, depayloader})
      gst_element_sync_state_with_parent(element);
    const bool linked = gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    return linked;
  }

  EngineCounters::Receiver counters() const {
    std::lock_guard guard(mutex_);
    return {ssrc_, padName_, codecName_, payloadType_, frames_};
  }

 private:
  // appsink hung off webrtcbin's `pad`, taking RTP packets: AV1, whose
  // frames the track joins itself.
  bool attachPacketSink(GstElement* pipeline, GstPad* pad) {
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    if (sink == nullptr) return false;
    g_object_set(sink, "sync", FALSE, "max-buffers", 256u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onPacketSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, box(shared_from_this()),
                               unboxNotify<BinRemoteTrack>);
    gst_bin_add(GST_BIN(pipeline), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    const bool linked = gst_pad_link(pad, sinkPad) == GST_PAD_LINK_OK;
    gst_object_unref(sinkPad);
    return linked;
  }

  static GstFlowReturn onPacketSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    auto self = lock<BinRemoteTrack>(data);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (self && buffer != nullptr && gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) {
      const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
      self->takePacket(gst_rtp_buffer_get_seq(&rtp), gst_rtp_buffer_get_timestamp(&rtp),
                       gst_rtp_buffer_get_marker(&rtp) != FALSE,
                       ByteView(payload, gst_rtp_buffer_get_payload_len(&rtp)));
      gst_rtp_buffer_unmap(&rtp);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  // Gathers one frame's packets (same timestamp, consecutive numbers); the
  // marked last one completes it. A gap drops the frame.
  void takePacket(std::uint16_t sequence, std::uint32_t timestamp, bool marker, ByteView payload) {
    std::lock_guard guard(mutex_);
    const bool follows = !pending_.empty() && timestamp == pendingTimestamp_ &&
                         sequence == static_cast<std::uint16_t>(lastSequence_ + 1);
    if (!pending_.empty() && !follows) {
      // The rest of this frame is of no use.
      skippedTimestamp_ = pendingTimestamp_;
      pending_.clear();
    }
    if (skippedTimestamp_ && timestamp == *skippedTimestamp_) {
      lastSequence_ = sequence;
      return;
    }
    // A frame whose first packets were lost starts with a continuation,
    // which av1TemporalUnit refuses.
    if (pending_.empty()) pendingTimestamp_ = timestamp;
    lastSequence_ = sequence;
    pending_.emplace_back(payload.begin(), payload.end());
    if (!marker) return;
    const bool key = !pending_.front().empty() && (pending_.front()[0] & 0x08) != 0;
    const std::optional<Bytes> unit = av1TemporalUnit(pending_);
    pending_.clear();
    if (!unit) return;
    ++frames_;
    if (sink_) sink_(ReceivedVideoFrame{*unit, timestamp, key});
  }

  // Remembers each packet's RTP timestamp under its presentation time, which
  // the depayloader keeps on the frame it assembles.
  static GstPadProbeReturn onPacket(GstPad*, GstPadProbeInfo* info, gpointer data) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    auto self = lock<BinRemoteTrack>(data);
    if (buffer == nullptr || !self) return GST_PAD_PROBE_OK;
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
    const std::uint32_t stamp = gst_rtp_buffer_get_timestamp(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard guard(self->mutex_);
    auto& table = self->stamps_;
    if (table.empty() || table.back().first != GST_BUFFER_PTS(buffer)) {
      table.emplace_back(GST_BUFFER_PTS(buffer), stamp);
      if (table.size() > kTimestampTableSize) table.pop_front();
    }
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    auto self = lock<BinRemoteTrack>(data);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (self && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      std::lock_guard guard(self->mutex_);
      ++self->frames_;
      std::uint32_t stamp = 0;
      for (const auto& [pts, rtp] : self->stamps_) {
        if (pts == GST_BUFFER_PTS(buffer)) stamp = rtp;
      }
      if (self->sink_) {
        self->sink_(
            ReceivedVideoFrame{ByteView(map.data, map.size), stamp,
                               !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)});
      }
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  const std::string trackId_;
  const std::string codecName_;
  const std::string padName_;
  const int payloadType_;
  const std::uint32_t ssrc_;
  mutable std::mutex mutex_;
  Sink sink_;
  bool detached_ = false;
  std::uint64_t frames_ = 0;
  std::deque<std::pair<GstClockTime, std::uint32_t>> stamps_;
  // AV1: the packets of the frame being joined.
  std::vector<Bytes> pending_;
  std::uint32_t pendingTimestamp_ = 0;
  std::uint16_t lastSequence_ = 0;
  std::optional<std::uint32_t> skippedTimestamp_;
};

// --- audio ---------------------------------------------------------------------

constexpr int kAudioRate = 48000;
// Payload type the engine offers Opus with; an answer takes the offer's.
constexpr int kDefaultOpusPayloadType = 111;
// Received audio waiting to be played: beyond this the oldest goes, so a
// device that stalls costs bounded latency.
constexpr std::size_t kPlayoutQueueSamples = kAudioRate / 5;

GstCaps* opusCaps(int payloadType, std::uint32_t ssrc) {
  return gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                             G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, kAudioRate,
                             "encoding-params", G_TYPE_STRING, "2", "payload", G_TYPE_INT,
                             payloadType, "ssrc", G_TYPE_UINT, ssrc, nullptr);
}

GstCaps* monoPcmCaps() {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "rate", G_TYPE_INT,
                             kAudioRate, "channels", G_TYPE_INT, 1, "layout", G_TYPE_STRING,
                             "interleaved", nullptr);
}

class BinAudioSender;

// A factory's side of its audio device: the audio thread the device works
// on, the received audio it plays and the senders its recorded audio goes
// to. Recording runs while an audio track exists, playout while audio is
// received.
class AudioHub final : public AudioDeviceDelegate, public std::enable_shared_from_this<AudioHub> {
 public:
  explicit AudioHub(std::shared_ptr<AudioDevice> device)
      : device_(std::move(device)), thread_(std::make_unique<LoopThread>("hx-webrtc-audio")) {}

  ~AudioHub() override {
    device_->terminateDevice();
    // The device's work holds the hub while it runs: when that was the last
    // hold, the thread cannot join itself and is ended from another one.
    if (std::this_thread::get_id() == threadId_.load()) {
      std::thread([thread = std::move(thread_)]() mutable { thread.reset(); }).detach();
    }
  }

  void start() {
    thread_->loop().post([self = weak_from_this()] {
      if (auto hub = self.lock()) hub->threadId_ = std::this_thread::get_id();
    });
    device_->initializeWithDelegate(weak_from_this());
  }

  void dispatchAsync(std::function<void()> work) override { thread_->loop().post(std::move(work)); }

  void getPlayoutData(PlayoutAudioBlock& block) override {
    std::fill(block.data.begin(), block.data.end(), 0);
    if (block.channels == 0) return;
    const std::size_t frames = std::min<std::size_t>(
        block.frameCount, block.data.size() / (2 * static_cast<std::size_t>(block.channels)));
    std::lock_guard guard(mutex_);
    for (std::size_t i = 0; i < frames && !playout_.empty(); ++i) {
      const std::int16_t sample = playout_.front();
      playout_.pop_front();
      for (std::uint32_t c = 0; c < block.channels; ++c) {
        std::memcpy(block.data.data() + (i * block.channels + c) * 2, &sample, 2);
      }
    }
  }

  void deliverRecordedData(const RecordedAudioBlock& block);

  // Decoded audio of a received track, 48 kHz mono.
  void takeReceived(const std::uint8_t* data, std::size_t size) {
    std::lock_guard guard(mutex_);
    for (std::size_t at = 0; at + 1 < size; at += 2) {
      std::int16_t sample = 0;
      std::memcpy(&sample, data + at, 2);
      playout_.push_back(sample);
    }
    while (playout_.size() > kPlayoutQueueSamples) playout_.pop_front();
  }

  void addSender(const std::shared_ptr<BinAudioSender>& sender) {
    bool first = false;
    {
      std::lock_guard guard(mutex_);
      std::erase_if(senders_, [](const auto& weak) { return weak.expired(); });
      first = senders_.empty();
      senders_.push_back(sender);
    }
    if (first) {
      device_->initializeRecording();
      device_->startRecording();
    }
  }

  void removeSender(const BinAudioSender* sender) {
    bool last = false;
    {
      std::lock_guard guard(mutex_);
      std::erase_if(senders_, [sender](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong.get() == sender;
      });
      last = senders_.empty();
    }
    if (last) device_->stopRecording();
  }

  void receiverAdded() {
    if (receivers_.fetch_add(1) == 0) {
      device_->initializePlayout();
      device_->startPlayout();
    }
  }

  void receiverRemoved() {
    if (receivers_.fetch_sub(1) == 1) {
      device_->stopPlayout();
      std::lock_guard guard(mutex_);
      playout_.clear();
    }
  }

 private:
  const std::shared_ptr<AudioDevice> device_;
  std::unique_ptr<LoopThread> thread_;
  std::mutex mutex_;
  std::deque<std::int16_t> playout_;
  std::vector<std::weak_ptr<BinAudioSender>> senders_;
  std::atomic<int> receivers_ = 0;
  std::atomic<std::thread::id> threadId_;
};

// The sending audio track: appsrc ! audioconvert ! opusenc ! rtpopuspay !
// capsfilter ! webrtcbin. Its transceiver offers Opus; answering, it takes
// the payload type the offer gives Opus.
class BinAudioSender final : public std::enable_shared_from_this<BinAudioSender> {
 public:
  BinAudioSender(GstElement* pipeline, std::string trackId, std::vector<std::string> streamIds,
                 std::uint32_t ssrc)
      : pipeline_(pipeline),
        trackId_(std::move(trackId)),
        streamIds_(std::move(streamIds)),
        ssrc_(ssrc) {}

  bool attach(GstElement* webrtc) {
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* encoder = gst_element_factory_make("opusenc", nullptr);
    GstElement* payloader = gst_element_factory_make("rtpopuspay", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    if (appsrc == nullptr || convert == nullptr || encoder == nullptr || payloader == nullptr ||
        filter == nullptr) {
      kLog.error("GStreamer lacks appsrc, audioconvert or the Opus elements");
      for (GstElement* element : {appsrc, convert, encoder, payloader, filter}) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      }
      return false;
    }
    GstCaps* input = monoPcmCaps();
    g_object_set(appsrc, "caps", input, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp",
                 FALSE, "max-bytes", guint64{kAudioRate * 2}, "leaky-type", 2 /* downstream */,
                 nullptr);
    gst_caps_unref(input);
    // Speech, 10 ms frames: the device hands over 10 ms at a time.
    g_object_set(encoder, "frame-size", 10, nullptr);
    g_object_set(payloader, "pt", kDefaultOpusPayloadType, "ssrc", ssrc_, nullptr);
    GstCaps* output = opusCaps(kDefaultOpusPayloadType, ssrc_);
    g_object_set(filter, "caps", output, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), appsrc, convert, encoder, payloader, filter, nullptr);
    if (!gst_element_link_many(appsrc, convert, encoder, payloader, filter, nullptr)) {
      gst_caps_unref(output);
      return false;
    }
    GstPadTemplate* pads =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc), "sink_%u");
    sinkPad_ = adopt(gst_element_request_pad(webrtc, pads, nullptr, output));
    GstPad* filterSrc = gst_element_get_static_pad(filter, "src");
    const bool linked = sinkPad_ && gst_pad_link(filterSrc, sinkPad_.get()) == GST_PAD_LINK_OK;
    gst_object_unref(filterSrc);
    if (!linked) {
      gst_caps_unref(output);
      return false;
    }
    if (!streamIds_.empty())
      g_object_set(sinkPad_.get(), "msid", streamIds_.front().c_str(), nullptr);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sinkPad_.get(), "transceiver", &transceiver, nullptr);
    transceiver_ = adopt(transceiver);
    if (!transceiver_) {
      gst_caps_unref(output);
      return false;
    }
    g_object_set(transceiver, "codec-preferences", output, "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
    gst_caps_unref(output);
    for (GstElement* element : {filter, payloader, encoder, convert, appsrc})
      gst_element_sync_state_with_parent(element);
    std::lock_guard guard(mutex_);
    appsrc_ = retain(appsrc);
    payloader_ = retain(payloader);
    filter_ = retain(filter);
    payloadType_ = kDefaultOpusPayloadType;
    return true;
  }

  const std::string& trackId() const { return trackId_; }
  // The name webrtcbin announces as the track's id in its descriptions.
  std::string engineTrackId() const { return GST_OBJECT_NAME(transceiver_.get()); }

  bool associated() const {
    guint mline = G_MAXUINT;
    g_object_get(transceiver_.get(), "mlineindex", &mline, nullptr);
    return mline != G_MAXUINT;
  }

  // Sends Opus with `payloadType` from now on and offers it so.
  void usePayloadType(int payloadType) {
    GRef<GstElement> payloader;
    GRef<GstElement> filter;
    {
      std::lock_guard guard(mutex_);
      if (payloadType == payloadType_ || !payloader_) return;
      payloadType_ = payloadType;
      payloader = retain(payloader_.get());
      filter = retain(filter_.get());
    }
    GstCaps* caps = opusCaps(payloadType, ssrc_);
    g_object_set(payloader.get(), "pt", payloadType, nullptr);
    g_object_set(filter.get(), "caps", caps, nullptr);
    g_object_set(transceiver_.get(), "codec-preferences", caps, nullptr);
    gst_caps_unref(caps);
  }

  // Takes the payload type the peer's description gives Opus in our
  // section. Loop thread.
  void negotiate(const std::string& remoteSdp) {
    guint mline = G_MAXUINT;
    g_object_get(transceiver_.get(), "mlineindex", &mline, nullptr);
    if (mline == G_MAXUINT) return;
    if (const auto type = sdp::opusPayloadType(remoteSdp, static_cast<int>(mline)))
      usePayloadType(*type);
  }

  void setConnected(bool connected) { connected_ = connected; }

  void detach() {
    std::lock_guard guard(mutex_);
    appsrc_.reset();
    payloader_.reset();
    filter_.reset();
  }

  // One recorded block: 48 kHz mono, stamped from its sample time. Any
  // thread (the device's audio thread).
  void push(const RecordedAudioBlock& block) {
    if (!connected_.load() || block.channels != 1 || block.data.empty()) return;
    GRef<GstElement> appsrc;
    GstClockTime pts = 0;
    {
      std::lock_guard guard(mutex_);
      if (!appsrc_) return;
      appsrc = retain(appsrc_.get());
      if (!firstSampleTime_) {
        GstClock* clock = gst_element_get_clock(pipeline_);
        if (clock == nullptr) return;
        firstRunningTime_ = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
        gst_object_unref(clock);
        firstSampleTime_ = block.sampleTime;
      }
      const double offset = std::max(0.0, block.sampleTime - *firstSampleTime_);
      pts = firstRunningTime_ +
            static_cast<GstClockTime>(offset * static_cast<double>(GST_SECOND) / kAudioRate);
      if (lastPts_ && pts <= *lastPts_) pts = *lastPts_ + 1;
      lastPts_ = pts;
    }
    GstBuffer* buffer = gst_buffer_new_memdup(block.data.data(), block.data.size());
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) =
        gst_util_uint64_scale(block.data.size() / 2, GST_SECOND, kAudioRate);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buffer);
  }

 private:
  GstElement* pipeline_;
  const std::string trackId_;
  const std::vector<std::string> streamIds_;
  const std::uint32_t ssrc_;
  GRef<GstPad> sinkPad_;
  GRef<GstWebRTCRTPTransceiver> transceiver_;
  std::atomic<bool> connected_ = false;

  std::mutex mutex_;
  GRef<GstElement> appsrc_;
  GRef<GstElement> payloader_;
  GRef<GstElement> filter_;
  int payloadType_ = 0;
  std::optional<double> firstSampleTime_;
  GstClockTime firstRunningTime_ = 0;
  std::optional<GstClockTime> lastPts_;
};

void AudioHub::deliverRecordedData(const RecordedAudioBlock& block) {
  std::vector<std::shared_ptr<BinAudioSender>> senders;
  {
    std::lock_guard guard(mutex_);
    for (const auto& weak : senders_) {
      if (auto sender = weak.lock()) senders.push_back(std::move(sender));
    }
  }
  for (const auto& sender : senders) sender->push(block);
}

// A received Opus track: rtpopusdepay ! opusdec ! audioconvert !
// audioresample ! capsfilter ! appsink, its audio to the factory's device.
class BinAudioReceiver final {
 public:
  explicit BinAudioReceiver(std::shared_ptr<AudioHub> hub) : hub_(std::move(hub)) {
    hub_->receiverAdded();
  }
  ~BinAudioReceiver() { hub_->receiverRemoved(); }
  BinAudioReceiver(const BinAudioReceiver&) = delete;
  BinAudioReceiver& operator=(const BinAudioReceiver&) = delete;

  static bool attach(const std::shared_ptr<BinAudioReceiver>& self, GstElement* pipeline,
                     GstPad* pad) {
    GstElement* depayloader = gst_element_factory_make("rtpopusdepay", nullptr);
    GstElement* decoder = gst_element_factory_make("opusdec", nullptr);
    GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
    GstElement* resample = gst_element_factory_make("audioresample", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    const std::initializer_list<GstElement*> elements{depayloader, decoder, convert,
                                                      resample,    filter,  sink};
    if (std::find(elements.begin(), elements.end(), nullptr) != elements.end()) {
      for (GstElement* element : elements) {
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
      }
      return false;
    }
    GstCaps* caps = monoPcmCaps();
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    g_object_set(sink, "sync", FALSE, "max-buffers", 64u, "drop", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = &onSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                               box(std::shared_ptr<AudioHub>(self->hub_)), unboxNotify<AudioHub>);
    gst_bin_add_many(GST_BIN(pipeline), depayloader, decoder, convert, resample, filter, sink,
                     nullptr);
    gst_element_link_many(depayloader, decoder, convert, resample, filter, sink, nullptr);
    for (GstElement* element : {sink, filter, resample, convert, decoder, depayloader})
      gst_element_sync_state_with_parent(element);
    GstPad* depaySink = gst_element_get_static_pad(depayloader, "sink");
    const bool linked = gst_pad_link(pad, depaySink) == GST_PAD_LINK_OK;
    gst_object_unref(depaySink);
    return linked;
  }

 private:
  static GstFlowReturn onSample(GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    auto hub = lock<AudioHub>(data);
    if (sample == nullptr) return GST_FLOW_OK;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (hub && buffer != nullptr && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      hub->takeReceived(map.data, map.size);
      gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
  }

  const std::shared_ptr<AudioHub> hub_;
};

// --- peer connection -----------------------------------------------------------

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  Connection(EventLoop& loop, Configuration configuration, std::shared_ptr<AudioHub> audio)
      : loop_(loop), configuration_(std::move(configuration)), audio_(std::move(audio)) {}

  bool start() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline_ == nullptr || webrtc_ == nullptr) {
      kLog.error("GStreamer has no webrtcbin");
      return false;
    }
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", bundlePolicy(configuration_.bundlePolicy), "latency",
                 kJitterBufferLatencyMs, nullptr);
    applyConfiguration();
    GstElement* webrtc = webrtc_;
    auto self = shared_from_this();
    handlers_ = {
        connectWeak(webrtc, "on-ice-candidate", &onIceCandidate, self),
        connectWeak(webrtc, "notify::signaling-state", &onSignalingState, self),
        connectWeak(webrtc, "notify::connection-state", &onConnectionState, self),
        connectWeak(webrtc, "notify::ice-connection-state", &onIceConnectionState, self),
        connectWeak(webrtc, "on-data-channel", &onDataChannel, self),
        connectWeak(webrtc, "pad-added", &onPadAdded, self),
    };
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    gst_bus_set_sync_handler(bus, &onBusMessage, nullptr, nullptr);
    gst_object_unref(bus);
    return gst_element_set_state(pipeline_, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE;
  }

  void setCallbacks(PeerConnectionCallbacks callbacks) {
    if (!closed_) callbacks_ = std::move(callbacks);
  }

  std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                 const DataChannelInit& init) {
    if (closed_) return nullptr;
    GstStructure* options =
        gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, init.ordered ? TRUE : FALSE,
                          "protocol", G_TYPE_STRING, init.protocol.c_str(), nullptr);
    if (init.maxRetransmits) {
      gst_structure_set(options, "max-retransmits", G_TYPE_INT, *init.maxRetransmits, nullptr);
    }
    if (init.maxPacketLifeTimeMs) {
      gst_structure_set(options, "max-packet-lifetime", G_TYPE_INT, *init.maxPacketLifeTimeMs,
                        nullptr);
    }
    GstWebRTCDataChannel* raw = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &raw);
    gst_structure_free(options);
    if (raw == nullptr) return nullptr;
    auto channel = std::make_shared<BinDataChannel>(loop_, raw);
    g_object_unref(raw);
    channel->wire();
    channels_.push_back(channel);
    return channel;
  }

  std::shared_ptr<EncodedVideoSender> addEncodedVideoTrack(const EncodedVideoTrackInit& init) {
    if (closed_ || init.codecs.empty()) return nullptr;
    auto sender = std::make_shared<BinVideoSender>(loop_, pipeline_, init, randomSsrc());
    if (!sender->attach(webrtc_)) {
      kLog.error("could not add the video track " + init.trackId);
      return nullptr;
    }
    sender->setBitrates(bitrates_);
    std::lock_guard guard(mediaMutex_);
    senders_.push_back(sender);
    return sender;
  }

  std::vector<std::shared_ptr<EncodedVideoSender>> videoSenders() const {
    std::lock_guard guard(mediaMutex_);
    return {senders_.begin(), senders_.end()};
  }

  bool addAudioTrack(const std::string& trackId, const std::vector<std::string>& streamIds) {
    if (closed_) return false;
    auto sender = std::make_shared<BinAudioSender>(pipeline_, trackId, streamIds, randomSsrc());
    if (!sender->attach(webrtc_)) {
      kLog.error("could not add the audio track " + trackId);
      return false;
    }
    if (audio_) audio_->addSender(sender);
    std::lock_guard guard(mediaMutex_);
    audioSenders_.push_back(sender);
    return true;
  }

  void createOffer(const OfferOptions& options, DescriptionCallback done) {
    if (closed_) return;
    std::optional<std::pair<std::string, std::string>> credentials;
    if ((options.iceRestart || restartRequested_) && localDescription()) {
      credentials = restartIce();
    }
    restartRequested_ = false;
    requestDescription("create-offer", "offer", std::move(credentials), std::move(done));
  }

  void createAnswer(DescriptionCallback done) {
    if (closed_) return;
    requestDescription("create-answer", "answer", std::exchange(answerCredentials_, std::nullopt),
                       std::move(done));
  }

  void setDescription(bool local, const SessionDescription& description, CompletionCallback done) {
    if (closed_) return;
    GstSDPMessage* message = nullptr;
    if (gst_sdp_message_new_from_text(description.sdp.c_str(), &message) != GST_SDP_OK) {
      if (message != nullptr) gst_sdp_message_free(message);
      post([done = std::move(done)] { done("The session description could not be read."); });
      return;
    }
    if (!local && description.type == SdpType::offer) {
      if (auto refusal = takeOfferedAudio(description.sdp)) {
        gst_sdp_message_free(message);
        post([done = std::move(done), refusal = std::move(*refusal)] { done(refusal); });
        return;
      }
      prepareForRemoteRestart(description.sdp);
    }
    const bool reannounce =
        local && restartUfrag_ && sdp::iceUfrag(description.sdp) == restartUfrag_;
    GstWebRTCSessionDescription* wrapped = gst_webrtc_session_description_new(
        description.type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER,
        message);
    struct Pending {
      std::weak_ptr<Connection> owner;
      CompletionCallback done;
      std::optional<std::string> remoteSdp;
      bool reannounce;
    };
    auto* pending = new Pending{weak_from_this(), std::move(done),
                                local ? std::nullopt : std::optional(description.sdp), reannounce};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          std::optional<std::string> error = promiseError(promise);
          gst_promise_unref(promise);
          auto self = pending->owner.lock();
          if (!self) return;
          self->post([pending = std::shared_ptr<Pending>(std::move(pending)), error] {
            auto owner = pending->owner.lock();
            if (!owner) return;
            if (!error && pending->remoteSdp) owner->negotiateSenders(*pending->remoteSdp);
            if (!error && pending->reannounce) owner->announceLocalCandidates();
            pending->done(error);
          });
        },
        pending, nullptr);
    g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description",
                          wrapped, promise);
    gst_webrtc_session_description_free(wrapped);
  }

  void addIceCandidate(const IceCandidate& candidate, CompletionCallback done) {
    if (closed_) return;
    if (!remoteDescription()) {
      if (done) post([done = std::move(done)] { done("No remote description is set."); });
      return;
    }
    if (!candidate.sdp.empty()) {
      g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(candidate.mlineIndex),
                            candidate.sdp.c_str());
    }
    if (done) post([done = std::move(done)] { done(std::nullopt); });
  }

  void requestRestart() { restartRequested_ = true; }

  std::optional<SessionDescription> description(const char* property) const {
    if (webrtc_ == nullptr) return std::nullopt;
    GstWebRTCSessionDescription* value = nullptr;
    g_object_get(webrtc_, property, &value, nullptr);
    return descriptionFrom(value);
  }
  std::optional<SessionDescription> localDescription() const {
    return description("local-description");
  }
  std::optional<SessionDescription> remoteDescription() const {
    return description("remote-description");
  }

  SignalingState signalingState() const {
    if (closed_ || webrtc_ == nullptr) return SignalingState::closed;
    GstWebRTCSignalingState state = GST_WEBRTC_SIGNALING_STATE_CLOSED;
    g_object_get(webrtc_, "signaling-state", &state, nullptr);
    return toSignalingState(state);
  }

  PeerConnectionState connectionState() const {
    if (closed_ || webrtc_ == nullptr) return PeerConnectionState::closed;
    GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    g_object_get(webrtc_, "connection-state", &state, nullptr);
    return toConnectionState(state);
  }

  IceConnectionState iceConnectionState() const {
    if (closed_ || webrtc_ == nullptr) return IceConnectionState::closed;
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
    g_object_get(webrtc_, "ice-connection-state", &state, nullptr);
    return toIceState(state);
  }

  Configuration configuration() const { return configuration_; }

  bool setConfiguration(const Configuration& configuration) {
    if (closed_) return false;
    if (configuration.bundlePolicy != configuration_.bundlePolicy ||
        configuration.sdpSemantics != configuration_.sdpSemantics) {
      return false;
    }
    configuration_ = configuration;
    applyConfiguration();
    return true;
  }

  bool setBitrates(const BitrateSettings& bitrates) {
    if (closed_) return false;
    if (bitrates.minBitrateBps && bitrates.maxBitrateBps &&
        *bitrates.minBitrateBps > *bitrates.maxBitrateBps) {
      return false;
    }
    bitrates_ = bitrates;
    std::lock_guard guard(mediaMutex_);
    for (const auto& sender : senders_) sender->setBitrates(bitrates);
    return true;
  }

  void getStats(StatisticsCallback done) {
    if (closed_) {
      // A closed connection has nothing to report, but says so: a caller
      // waiting for the report must not wait for ever.
      loop_.post([done = std::move(done)] { done({}); });
      return;
    }
    struct Pending {
      std::weak_ptr<Connection> owner;
      StatisticsCallback done;
    };
    auto* pending = new Pending{weak_from_this(), std::move(done)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          std::vector<DesktopRTCStatistic> raw;
          if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
            raw = rawStatistics(gst_promise_get_reply(promise));
          }
          gst_promise_unref(promise);
          auto self = pending->owner.lock();
          if (!self) return;
          self->post(
              [pending = std::shared_ptr<Pending>(std::move(pending)), raw = std::move(raw)] {
                auto owner = pending->owner.lock();
                if (!owner) return;
                pending->done(w3cStatistics(raw, owner->counters()));
              });
        },
        pending, nullptr);
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise);
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    callbacks_ = {};
    for (const gulong handler : handlers_) g_signal_handler_disconnect(webrtc_, handler);
    handlers_.clear();
    for (const auto& channel : channels_) channel->detach();
    {
      std::lock_guard guard(mediaMutex_);
      for (const auto& sender : senders_) sender->detach();
      for (const auto& receiver : receivers_) receiver->detach();
      for (const auto& sender : audioSenders_) {
        sender->detach();
        if (audio_) audio_->removeSender(sender.get());
      }
      audioSenders_.clear();
      audioReceivers_.clear();
    }
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
    pipeline_ = nullptr;
    webrtc_ = nullptr;
  }

  ~Connection() {
    // The owner closes on the loop; a connection never started is released here.
    if (pipeline_ != nullptr) gst_object_unref(pipeline_);
  }

 private:
  using Credentials = std::optional<std::pair<std::string, std::string>>;

  static int bundlePolicy(BundlePolicy policy) {
    switch (policy) {
      case BundlePolicy::balanced:
        return GST_WEBRTC_BUNDLE_POLICY_BALANCED;
      case BundlePolicy::maxBundle:
        return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
      case BundlePolicy::maxCompat:
        return GST_WEBRTC_BUNDLE_POLICY_MAX_COMPAT;
    }
    return GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE;
  }

  template <class F>
  void post(F fn) {
    loop_.post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      auto self = weak.lock();
      if (self && !self->closed_) fn();
    });
  }

  void applyConfiguration() {
    const auto stun = sdp::stunServerUrl(configuration_.iceServers);
    g_object_set(webrtc_, "stun-server", stun ? stun->c_str() : nullptr, "ice-transport-policy",
                 configuration_.iceTransportPolicy == IceTransportPolicy::relay
                     ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                     : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return;
    g_object_set(ice, "ice-tcp", configuration_.tcpCandidatePolicy == TcpCandidatePolicy::enabled,
                 nullptr);
    if (NiceAgent* agent = niceAgent()) {
      // No UPnP port mapping: it would announce the host on the local network.
      g_object_set(agent, "upnp", FALSE, nullptr);
      g_object_unref(agent);
    }
    g_object_unref(ice);
  }

  NiceAgent* niceAgent() const {
    GObject* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice == nullptr) return nullptr;
    NiceAgent* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    g_object_unref(ice);
    return agent;
  }

  static std::optional<guint> streamOf(GObject* dtls) {
    if (dtls == nullptr) return std::nullopt;
    GObject* iceTransport = nullptr;
    g_object_get(dtls, "transport", &iceTransport, nullptr);
    if (iceTransport == nullptr) return std::nullopt;
    std::optional<guint> id;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(iceTransport), "stream") != nullptr) {
      GObject* stream = nullptr;
      g_object_get(iceTransport, "stream", &stream, nullptr);
      if (stream != nullptr) {
        guint value = 0;
        g_object_get(stream, "stream-id", &value, nullptr);
        id = value;
        g_object_unref(stream);
      }
    }
    g_object_unref(iceTransport);
    return id;
  }

  // The ICE agent's streams in use: one per transport (one with max-bundle).
  std::set<guint> iceStreams() const {
    std::set<guint> streams;
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
    if (transceivers != nullptr) {
      for (guint i = 0; i < transceivers->len; ++i) {
        auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
        GObject* sender = nullptr;
        g_object_get(transceiver, "sender", &sender, nullptr);
        if (sender == nullptr) continue;
        GObject* dtls = nullptr;
        g_object_get(sender, "transport", &dtls, nullptr);
        if (auto id = streamOf(dtls)) streams.insert(*id);
        if (dtls != nullptr) g_object_unref(dtls);
        g_object_unref(sender);
      }
      g_array_unref(transceivers);
    }
    GObject* sctp = nullptr;
    g_object_get(webrtc_, "sctp-transport", &sctp, nullptr);
    if (sctp != nullptr) {
      GObject* dtls = nullptr;
      g_object_get(sctp, "transport", &dtls, nullptr);
      if (auto id = streamOf(dtls)) streams.insert(*id);
      if (dtls != nullptr) g_object_unref(dtls);
      g_object_unref(sctp);
    }
    return streams;
  }

  // webrtcbin cannot restart ICE itself: its agent's streams restart with
  // new credentials, which then replace those of the description, and the
  // local candidates are announced again once it is applied.
  Credentials restartIce() {
    NiceAgent* agent = niceAgent();
    if (agent == nullptr) return std::nullopt;
    Credentials credentials;
    for (const guint stream : iceStreams()) {
      if (!nice_agent_restart_stream(agent, stream)) continue;
      if (!credentials) {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        if (nice_agent_get_local_credentials(agent, stream, &ufrag, &pwd)) {
          credentials.emplace(takeString(ufrag), takeString(pwd));
        }
      } else {
        nice_agent_set_local_credentials(agent, stream, credentials->first.c_str(),
                                         credentials->second.c_str());
      }
    }
    g_object_unref(agent);
    if (credentials) restartUfrag_ = credentials->first;
    return credentials;
  }

  // A remote offer with new credentials is the peer restarting ICE: restart
  // ours before webrtcbin takes in its credentials, and answer with ours.
  void prepareForRemoteRestart(const std::string& offerSdp) {
    const auto current = remoteDescription();
    if (!current) return;
    const auto before = sdp::iceUfrag(current->sdp);
    const auto after = sdp::iceUfrag(offerSdp);
    if (before && after && before != after) answerCredentials_ = restartIce();
  }

  void announceLocalCandidates() {
    restartUfrag_.reset();
    NiceAgent* agent = niceAgent();
    if (agent == nullptr) return;
    const auto local = localDescription();
    const std::optional<std::string> mid = local ? sdp::mediaMid(local->sdp, 0) : std::nullopt;
    std::vector<IceCandidate> candidates;
    for (const guint stream : iceStreams()) {
      GSList* list = nice_agent_get_local_candidates(agent, stream, NICE_COMPONENT_TYPE_RTP);
      for (GSList* item = list; item != nullptr; item = item->next) {
        std::string line = takeString(nice_agent_generate_local_candidate_sdp(
            agent, static_cast<NiceCandidate*>(item->data)));
        if (line.starts_with("a=")) line.erase(0, 2);
        candidates.push_back({line, mid, 0});
      }
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
    }
    g_object_unref(agent);
    for (const auto& candidate : candidates) {
      if (callbacks_.onIceCandidate) callbacks_.onIceCandidate(candidate);
    }
  }

  void requestDescription(const char* action, const char* field, Credentials credentials,
                          DescriptionCallback done) {
    struct Pending {
      std::weak_ptr<Connection> owner;
      DescriptionCallback done;
      const char* field;
      Credentials credentials;
    };
    auto* pending = new Pending{weak_from_this(), std::move(done), field, std::move(credentials)};
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          DescriptionResult result;
          result.error = promiseError(promise);
          if (!result.error) {
            GstWebRTCSessionDescription* description = nullptr;
            const GstStructure* reply = gst_promise_get_reply(promise);
            if (reply != nullptr && gst_structure_has_field(reply, pending->field)) {
              gst_structure_get(reply, pending->field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                &description, nullptr);
            }
            result.description = descriptionFrom(description);
          }
          gst_promise_unref(promise);
          if (result.description && pending->credentials) {
            result.description->sdp = sdp::replacingIceCredentials(
                result.description->sdp, pending->credentials->first, pending->credentials->second);
          }
          auto self = pending->owner.lock();
          if (!self) return;
          self->post([pending = std::shared_ptr<Pending>(std::move(pending)),
                      result = std::move(result)]() mutable {
            if (auto owner = pending->owner.lock(); owner && result.description)
              result.description->sdp = owner->namingAudioTracks(result.description->sdp);
            pending->done(result);
          });
        },
        pending, nullptr);
    g_signal_emit_by_name(webrtc_, action, nullptr, promise);
  }

  void negotiateSenders(const std::string& remoteSdp) {
    std::vector<std::shared_ptr<BinVideoSender>> senders;
    std::vector<std::shared_ptr<BinAudioSender>> audioSenders;
    {
      std::lock_guard guard(mediaMutex_);
      senders = senders_;
      audioSenders = audioSenders_;
    }
    for (const auto& sender : senders) sender->negotiate(remoteSdp);
    for (const auto& sender : audioSenders) sender->negotiate(remoteSdp);
  }

  // webrtcbin names its transceivers as the tracks of its descriptions;
  // the peer sees the ids the tracks were added with.
  std::string namingAudioTracks(std::string text) const {
    std::lock_guard guard(mediaMutex_);
    for (const auto& sender : audioSenders_)
      text = sdp::renamingTrack(text, sender->engineTrackId(), sender->trackId());
    return text;
  }

  // Before a remote offer is applied: the audio tracks not yet in a section
  // take the offer's audio sections in order, each with the payload type
  // the offer gives Opus there. An offered audio section without Opus
  // refuses the offer (the text says why).
  std::optional<std::string> takeOfferedAudio(const std::string& offerSdp) {
    std::vector<std::shared_ptr<BinAudioSender>> open;
    {
      std::lock_guard guard(mediaMutex_);
      for (const auto& sender : audioSenders_) {
        if (!sender->associated()) open.push_back(sender);
      }
    }
    const std::vector<int> sections = sdp::audioMediaIndexes(offerSdp);
    for (std::size_t i = 0; i < open.size() && i < sections.size(); ++i) {
      const auto type = sdp::opusPayloadType(offerSdp, sections[i]);
      if (!type) return "The offered audio has no Opus codec.";
      open[i]->usePayloadType(*type);
    }
    return std::nullopt;
  }

  EngineCounters counters() const {
    EngineCounters counters;
    for (const auto& channel : channels_) counters.channels.push_back(channel->counters());
    {
      std::lock_guard guard(mediaMutex_);
      for (const auto& sender : senders_) counters.senders.push_back(sender->counters());
      for (const auto& receiver : receivers_) counters.receivers.push_back(receiver->counters());
    }
    counters.iceState = iceConnectionState();
    return counters;
  }

  // --- signal handlers, on webrtcbin's threads ---

  static void onIceCandidate(GstElement*, guint mline, gchar* text, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self || text == nullptr) return;
    std::string line = text;
    if (line.starts_with("a=")) line.erase(0, 2);
    // The mid is read on the loop: webrtcbin's properties cannot be read
    // from inside its own signal.
    self->post([weak = self->weak_from_this(), line = std::move(line), mline] {
      auto owner = weak.lock();
      if (!owner || !owner->callbacks_.onIceCandidate) return;
      const auto local = owner->localDescription();
      owner->callbacks_.onIceCandidate(
          {line, local ? sdp::mediaMid(local->sdp, static_cast<int>(mline)) : std::nullopt,
           static_cast<int>(mline)});
    });
  }

  static void onSignalingState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self) return;
    GstWebRTCSignalingState raw = GST_WEBRTC_SIGNALING_STATE_CLOSED;
    g_object_get(webrtc, "signaling-state", &raw, nullptr);
    const SignalingState state = toSignalingState(raw);
    self->post([weak = self->weak_from_this(), state] {
      auto owner = weak.lock();
      if (owner && owner->callbacks_.onSignalingChange) owner->callbacks_.onSignalingChange(state);
    });
  }

  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self) return;
    GstWebRTCPeerConnectionState raw = GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
    g_object_get(webrtc, "connection-state", &raw, nullptr);
    const PeerConnectionState state = toConnectionState(raw);
    {
      // Media flows only while connected; a sender starts with a key frame.
      std::lock_guard guard(self->mediaMutex_);
      for (const auto& sender : self->senders_)
        sender->setConnected(state == PeerConnectionState::connected);
      for (const auto& sender : self->audioSenders_)
        sender->setConnected(state == PeerConnectionState::connected);
    }
    self->post([weak = self->weak_from_this(), state] {
      auto owner = weak.lock();
      if (owner && owner->callbacks_.onConnectionChange)
        owner->callbacks_.onConnectionChange(state);
    });
  }

  static void onIceConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self) return;
    GstWebRTCICEConnectionState raw = GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED;
    g_object_get(webrtc, "ice-connection-state", &raw, nullptr);
    const IceConnectionState state = toIceState(raw);
    self->post([weak = self->weak_from_this(), state] {
      auto owner = weak.lock();
      if (owner && owner->callbacks_.onIceConnectionChange)
        owner->callbacks_.onIceConnectionChange(state);
    });
  }

  static void onDataChannel(GstElement*, GstWebRTCDataChannel* raw, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self || raw == nullptr) return;
    // Wired here, so no message is lost before the owner sees the channel.
    auto channel = std::make_shared<BinDataChannel>(self->loop_, raw);
    channel->wire();
    self->loop_.post([weak = self->weak_from_this(), channel] {
      auto owner = weak.lock();
      if (!owner || owner->closed_) {
        channel->detach();
        return;
      }
      owner->channels_.push_back(channel);
      if (owner->callbacks_.onDataChannel) owner->callbacks_.onDataChannel(channel);
    });
  }

  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto self = lock<Connection>(data);
    if (!self || GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) return;
    const GstStructure* structure = gst_caps_get_structure(caps, 0);
    const char* encoding = gst_structure_get_string(structure, "encoding-name");
    const char* media = gst_structure_get_string(structure, "media");
    int payloadType = 0;
    guint ssrc = 0;
    gst_structure_get_int(structure, "payload", &payloadType);
    gst_structure_get_uint(structure, "ssrc", &ssrc);
    const std::string codec = encoding != nullptr ? encoding : "";
    const bool video = media != nullptr && std::string_view(media) == "video";
    const bool audio = media != nullptr && std::string_view(media) == "audio";
    gst_caps_unref(caps);
    if (audio && self->audio_ && g_ascii_strcasecmp(codec.c_str(), "OPUS") == 0) {
      auto receiver = std::make_shared<BinAudioReceiver>(self->audio_);
      if (!BinAudioReceiver::attach(receiver, self->pipeline_, pad)) {
        kLog.error("could not receive the Opus stream");
        return;
      }
      std::lock_guard guard(self->mediaMutex_);
      if (!self->closed_) self->audioReceivers_.push_back(std::move(receiver));
      return;
    }
    if (!video || !depacketizerFor(codec)) {
      kLog.info("ignoring a received " + std::string(media != nullptr ? media : "?") + " stream (" +
                codec + ")");
      return;
    }
    gchar* msid = nullptr;
    g_object_get(pad, "msid", &msid, nullptr);
    auto track = std::make_shared<BinRemoteTrack>(
        takeString(msid), codec, takeString(gst_pad_get_name(pad)), payloadType, ssrc);
    if (!track->attach(self->pipeline_, pad)) {
      kLog.error("could not receive the " + codec + " stream");
      return;
    }
    {
      std::lock_guard guard(self->mediaMutex_);
      self->receivers_.push_back(track);
    }
    self->post([weak = self->weak_from_this(), track] {
      auto owner = weak.lock();
      if (owner && owner->callbacks_.onVideoTrack) owner->callbacks_.onVideoTrack(track);
    });
  }

  static GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR ||
        GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
      GError* error = nullptr;
      gchar* debug = nullptr;
      const bool isError = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
      if (isError) {
        gst_message_parse_error(message, &error, &debug);
      } else {
        gst_message_parse_warning(message, &error, &debug);
      }
      const std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                               (error != nullptr ? error->message : "?");
      isError ? kLog.error(text) : kLog.warning(text);
      if (error != nullptr) g_error_free(error);
      g_free(debug);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
  }

  EventLoop& loop_;
  Configuration configuration_;
  BitrateSettings bitrates_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;  // owned by pipeline_
  std::vector<gulong> handlers_;
  PeerConnectionCallbacks callbacks_;
  std::atomic<bool> closed_ = false;
  bool restartRequested_ = false;
  std::optional<std::string> restartUfrag_;
  Credentials answerCredentials_;
  std::vector<std::shared_ptr<BinDataChannel>> channels_;

  mutable std::mutex mediaMutex_;
  std::vector<std::shared_ptr<BinVideoSender>> senders_;
  std::vector<std::shared_ptr<BinRemoteTrack>> receivers_;
  const std::shared_ptr<AudioHub> audio_;
  std::vector<std::shared_ptr<BinAudioSender>> audioSenders_;
  std::vector<std::shared_ptr<BinAudioReceiver>> audioReceivers_;
};

// What the owner holds. Dropping it closes the connection on the loop; the
// engine's threads hold only weak references to the connection inside.
class BinPeerConnection final : public PeerConnection {
 public:
  explicit BinPeerConnection(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}
  ~BinPeerConnection() override { c_->close(); }

  void setCallbacks(PeerConnectionCallbacks callbacks) override {
    c_->setCallbacks(std::move(callbacks));
  }
  std::shared_ptr<DataChannel> createDataChannel(const std::string& label,
                                                 const DataChannelInit& init) override {
    return c_->createDataChannel(label, init);
  }
  std::shared_ptr<EncodedVideoSender> addEncodedVideoTrack(
      const EncodedVideoTrackInit& init) override {
    return c_->addEncodedVideoTrack(init);
  }
  std::vector<std::shared_ptr<EncodedVideoSender>> videoSenders() const override {
    return c_->videoSenders();
  }
  bool addAudioTrack(const std::string& trackId,
                     const std::vector<std::string>& streamIds) override {
    return c_->addAudioTrack(trackId, streamIds);
  }
  void createOffer(const OfferOptions& options, DescriptionCallback done) override {
    c_->createOffer(options, std::move(done));
  }
  void createAnswer(DescriptionCallback done) override { c_->createAnswer(std::move(done)); }
  void setLocalDescription(const SessionDescription& description,
                           CompletionCallback done) override {
    c_->setDescription(true, description, std::move(done));
  }
  void setRemoteDescription(const SessionDescription& description,
                            CompletionCallback done) override {
    c_->setDescription(false, description, std::move(done));
  }
  void addIceCandidate(const IceCandidate& candidate, CompletionCallback done) override {
    c_->addIceCandidate(candidate, std::move(done));
  }
  void restartIce() override { c_->requestRestart(); }
  std::optional<SessionDescription> localDescription() const override {
    return c_->localDescription();
  }
  std::optional<SessionDescription> remoteDescription() const override {
    return c_->remoteDescription();
  }
  SignalingState signalingState() const override { return c_->signalingState(); }
  PeerConnectionState connectionState() const override { return c_->connectionState(); }
  IceConnectionState iceConnectionState() const override { return c_->iceConnectionState(); }
  Configuration configuration() const override { return c_->configuration(); }
  bool setConfiguration(const Configuration& configuration) override {
    return c_->setConfiguration(configuration);
  }
  bool setBitrates(const BitrateSettings& bitrates) override { return c_->setBitrates(bitrates); }
  void getStats(StatisticsCallback done) override { c_->getStats(std::move(done)); }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<Connection> c_;
};

class BinFactory final : public PeerConnectionFactory {
 public:
  BinFactory(EventLoop& loop, FactoryOptions options, std::shared_ptr<AudioDevice> device)
      : loop_(loop), options_(options) {
    if (device) {
      audio_ = std::make_shared<AudioHub>(std::move(device));
      audio_->start();
    }
  }

  FactoryOptions options() const override { return options_; }
  void setOptions(const FactoryOptions& options) override { options_ = options; }

  std::shared_ptr<PeerConnection> createPeerConnection(
      const Configuration& configuration) override {
    ensureGstInitialized();
    auto connection = std::make_shared<Connection>(loop_, configuration, audio_);
    if (!connection->start()) {
      connection->close();
      return nullptr;
    }
    return std::make_shared<BinPeerConnection>(std::move(connection));
  }

 private:
  EventLoop& loop_;
  FactoryOptions options_;
  std::shared_ptr<AudioHub> audio_;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> makeGstPeerConnectionFactory(
    EventLoop& loop, const FactoryOptions& options, std::shared_ptr<AudioDevice> audioDevice) {
  ensureGstInitialized();
  return std::make_shared<BinFactory>(loop, options, std::move(audioDevice));
}

}  // namespace hx::webrtc
