#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/base/bytes.h"

namespace hx::webrtc {

enum class DataChannelState { connecting, open, closing, closed };

std::string_view toString(DataChannelState state);

// Options of a channel negotiated in band (the peer learns them when the
// channel opens). Without maxRetransmits and maxPacketLifeTimeMs the channel
// is reliable.
struct DataChannelInit {
  bool ordered = true;
  std::optional<int> maxRetransmits;
  std::optional<int> maxPacketLifeTimeMs;
  std::string protocol;
};

// Where a channel's received messages are handed over.
enum class MessageDelivery {
  // On the event loop, in arrival order, like every other callback.
  loop,
  // On the engine's receiving thread, before anything else sees the message:
  // for input that must not wait behind the loop. The handler must be quick
  // and safe to call from that thread.
  receivingThread,
};

struct DataChannelCallbacks {
  // The channel's new state, as it was when the change happened.
  std::function<void(DataChannelState)> onStateChange;
  // The buffered amount moved; read bufferedAmount() for its value. Bursts
  // of changes may arrive as one call.
  std::function<void()> onBufferedAmountChange;
  // One whole message; `binary` is false for a text message.
  std::function<void(ByteView data, bool binary)> onMessage;
};

// One data channel of a peer connection. Messages of up to 64 KiB pass
// through every peer Halvix talks to.
//
// Threads: callbacks run on the event loop the peer connection was made with
// (onMessage as chosen by MessageDelivery). Every getter and send() may be
// called from any thread; setCallbacks() and close() on the loop.
class DataChannel {
 public:
  // The largest message any peer is sure to take in one piece.
  static constexpr std::size_t kMaxMessageBytes = 64 * 1024;
  // A send that would take the buffered amount past this is refused.
  static constexpr std::uint64_t kMaxBufferedBytes = 16 * 1024 * 1024;

  virtual ~DataChannel() = default;

  virtual const std::string& label() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<int> maxRetransmits() const = 0;
  virtual DataChannelState state() const = 0;
  // Bytes accepted by send() that the transport has not sent yet.
  virtual std::uint64_t bufferedAmount() const = 0;

  // Queues one message; true when the channel accepted it. Refused when the
  // channel is not open, the message is larger than the peer takes, or the
  // buffered amount would pass kMaxBufferedBytes. A refused message is not
  // sent and leaves the channel as it was.
  virtual bool send(ByteView data, bool binary = true) = 0;

  // Replaces the callbacks. Once it returns, none of the old ones runs again.
  // Messages that arrived while no onMessage was set are handed to the new
  // one first, in order.
  virtual void setCallbacks(DataChannelCallbacks callbacks,
                            MessageDelivery delivery = MessageDelivery::loop) = 0;

  // Starts closing; the state moves to closing, then closed.
  virtual void close() = 0;
};

}  // namespace hx::webrtc
