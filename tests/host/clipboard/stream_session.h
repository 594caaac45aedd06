#pragma once

// A desktop session as the clipboard file stream tests see it: what a
// stream sends must fit the data channel once encoded; it is logged and
// handed on the loop to whatever stands at the other end.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/protocol/protocol_limits.h"
#include "core/protocol/session_message.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "host/clipboard/session_message_sender.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx::test {

// "start a,b", "start a downloads", "file a 500000", "bytes 24576",
// "checkpoint 1", "finish 4", "cancel".
inline std::string describe(const ClipboardStreamFrame& frame) {
  struct Describe {
    std::string operator()(const ClipboardStreamFrame::Start& s) const {
      std::string text = "start ";
      for (std::size_t i = 0; i < s.names.size(); ++i) text += (i ? "," : "") + s.names[i];
      return s.downloads ? text + " downloads" : text;
    }
    std::string operator()(const ClipboardStreamFrame::File& f) const {
      return "file " + f.name + " " + std::to_string(f.size);
    }
    std::string operator()(const ClipboardStreamFrame::Bytes& b) const {
      return "bytes " + std::to_string(b.data.size());
    }
    std::string operator()(const ClipboardStreamFrame::Checkpoint& c) const {
      return "checkpoint " + std::to_string(c.serial);
    }
    std::string operator()(const ClipboardStreamFrame::Finish& f) const {
      return "finish " + std::to_string(f.serial);
    }
    std::string operator()(const ClipboardStreamFrame::Cancel&) const { return "cancel"; }
  };
  return std::visit(Describe{}, frame.value);
}

// Runs of equal entries folded into one: "bytes 24576 x16".
inline std::vector<std::string> folded(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t run = 1;
    while (i + run < entries.size() && entries[i + run] == entries[i]) ++run;
    out.push_back(run == 1 ? entries[i] : entries[i] + " x" + std::to_string(run));
    i += run;
  }
  return out;
}

class TestSession final : public SessionMessageSender {
 public:
  explicit TestSession(EventLoop& loop) : loop_(loop) {}

  void send(const SessionMessage& message, bool pointer) override {
    EXPECT_FALSE(pointer);
    std::string kind = "other";
    if (const auto* stream = std::get_if<SessionMessage::FileStream>(&message.value)) {
      kind = describe(stream->frame);
      frames.push_back(kind);
      streamIDs.push_back(stream->stream);
    } else if (const auto* receipt = std::get_if<SessionMessage::FileReceipt>(&message.value)) {
      receipts.push_back(*receipt);
    }
    // What the data channel would carry; the session drops anything larger.
    // Messages that differ only in their bytes encode to the same length, so
    // one of each kind is measured. (Reading them back is the codec's own
    // business, tested there.)
    if (measured_.insert(kind).second || kind == "other") {
      EXPECT_LE(message.dataChannelText().size(), static_cast<std::size_t>(ProtocolLimits::dataChannelBytes));
    }
    const SessionMessage& carried = message;
    if (connected && peer) loop_.post([peer = peer, carried = std::move(carried)] { peer(carried); });
  }

  // Set by the test: the other end.
  std::function<void(const SessionMessage&)> peer;
  // False: messages are logged but never arrive.
  bool connected = true;

  std::vector<std::string> frames;
  std::vector<Uuid> streamIDs;
  std::vector<SessionMessage::FileReceipt> receipts;

 private:
  EventLoop& loop_;
  std::set<std::string> measured_;
};

// Hands a message to `stream` as the host model does: frames to receive()
// (an error thrown there becomes the status text the model would send),
// receipts to acceptReceipt().
inline void deliverTo(MacClipboardStream& stream, const SessionMessage& message, std::vector<std::string>& statusTexts) {
  if (const auto* frame = std::get_if<SessionMessage::FileStream>(&message.value)) {
    try {
      stream.receive(frame->stream, frame->frame);
    } catch (const std::exception& error) {
      statusTexts.push_back(error.what());
    }
  } else if (const auto* receipt = std::get_if<SessionMessage::FileReceipt>(&message.value)) {
    stream.acceptReceipt(receipt->stream, receipt->serial, receipt->accepted);
  }
}

// How a sendCopiedFiles task ended, once it has.
struct Sending {
  bool ended = false;
  std::optional<std::string> error;  // what() of the error it threw
  bool cancelled = false;            // it threw Cancelled
  bool succeeded() const { return ended && !error; }
};

inline std::shared_ptr<Sending> startSending(EventLoop& loop, std::shared_ptr<MacClipboardStream> stream,
                                             std::vector<std::filesystem::path> files,
                                             std::optional<Uuid> requestID = std::nullopt) {
  auto outcome = std::make_shared<Sending>();
  spawn(loop, "test send", [stream, files, requestID, outcome]() -> Task<void> {
    try {
      co_await stream->sendCopiedFiles(files, requestID);
    } catch (const Cancelled& error) {
      outcome->cancelled = true;
      outcome->error = error.what();
    } catch (const std::exception& error) {
      outcome->error = error.what();
    }
    outcome->ended = true;
  });
  return outcome;
}

}  // namespace hx::test
