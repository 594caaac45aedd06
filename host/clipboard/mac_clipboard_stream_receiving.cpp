// The incoming half of MacClipboardStream.

#include <algorithm>
#include <limits>

#include "common/files/install_files.h"
#include "core/base/posix_file.h"
#include "core/protocol/clipboard_file_sink.h"
#include "core/protocol/clipboard_stream_receiver.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/session_message.h"
#include "host/clipboard/clipboard_bridge.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "host/clipboard/mac_clipboard_stream_inbound.h"

namespace hx {
namespace {

// Announced sizes add up in a signed 64-bit count; the stream sets no other
// limit on a transfer.
constexpr std::uint64_t kInboundByteLimit = std::numeric_limits<std::int64_t>::max();

constexpr mode_t kDownloadsFolderMode = 0755;

bool namesToAccept(const std::vector<std::string>& names) {
  return !names.empty() && names.size() <= ClipboardFileSink::maximumFileCount &&
         std::all_of(names.begin(), names.end(), [](const std::string& n) { return ClipboardFileSink::validName(n); });
}

}  // namespace

void MacClipboardStream::receive(const Uuid& id, const ClipboardStreamFrame& frame) {
  if (const auto* start = std::get_if<ClipboardStreamFrame::Start>(&frame.value)) {
    receiveStart(id, *start);
    return;
  }
  if (!inbound_ || inbound_->id != id) return;
  if (std::holds_alternative<ClipboardStreamFrame::Cancel>(frame.value)) {
    if (failed) failed(id);
    inboundReported_ = inboundBytes_;
    reportInbound(id, false, "Transfer canceled");
    resetInbound();
    say("Transfer canceled");
    return;
  }
  try {
    receiveFrame(id, frame);
  } catch (...) {
    failInbound(id, failureText(std::current_exception()));
    throw;
  }
}

void MacClipboardStream::receiveStart(const Uuid& id, const ClipboardStreamFrame::Start& start) {
  if (!start.downloads && !acceptClipboardFiles) {
    refuse(id);
    say("Use Send files to transfer");
    return;
  }
  if (inbound_ || !namesToAccept(start.names) ||
      (start.downloads && !(acceptDownloads && acceptDownloads(id, start.names)))) {
    refuse(id);
    return;
  }

  resetInbound();
  receiverBoardVersion_ = board_.changeCount();
  inboundNames_ = start.names;
  try {
    const std::filesystem::path parent =
        start.downloads ? downloadFolder_.value_or(downloadsDirectory()) : folders_.runtime;
    const std::filesystem::path root =
        start.downloads ? parent / incomingFolderName : ClipboardBridge::stagingRoot(parent);
    ClipboardBridge::pruneStaging(root, loop_.wallNow());
    ClipboardBridge::pruneFormerStaging(
        parent /
            (start.downloads ? formerIncomingFolderName : ClipboardBridge::formerStagingFolderName),
        loop_.wallNow());
    auto receiver = std::make_unique<ClipboardStreamReceiver>(
        start, root, kInboundByteLimit,
        [this, id, downloads = start.downloads](const std::vector<std::filesystem::path>& files) {
          deliver(id, downloads, files);
        });
    inbound_ = std::make_shared<Inbound>(Inbound{id, std::move(receiver)});
  } catch (...) {
    failInbound(id, failureText(std::current_exception()));
    throw;
  }
  say("Receiving\u2026");
  inboundReported_ = inboundBytes_;
  reportInbound(id, false, std::nullopt);
  restartIdleWatch(id);
}

void MacClipboardStream::receiveFrame(const Uuid& id, const ClipboardStreamFrame& frame) {
  const std::shared_ptr<Inbound> transfer = inbound_;
  ClipboardStreamReceiver& receiver = *transfer->receiver;
  if (const auto* file = std::get_if<ClipboardStreamFrame::File>(&frame.value)) {
    receiver.receive(frame);  // the sink keeps the announced sizes within a signed count
    inboundTotal_ += static_cast<std::int64_t>(file->size);
    inboundReported_ = inboundBytes_;
    reportInbound(id, false, std::nullopt);
    restartIdleWatch(id);
  } else if (const auto* bytes = std::get_if<ClipboardStreamFrame::Bytes>(&frame.value)) {
    receiver.receive(frame);
    inboundBytes_ += static_cast<std::int64_t>(bytes->data.size());
    if (inboundReported_ == -1 || inboundBytes_ - inboundReported_ >= snapshotStep) {
      inboundReported_ = inboundBytes_;
      reportInbound(id, false, std::nullopt);
    }
  } else if (std::holds_alternative<ClipboardStreamFrame::Checkpoint>(frame.value)) {
    const std::int64_t serial = *receiver.receive(frame);
    sendReceipt(id, serial, true);
    restartIdleWatch(id);
  } else if (std::holds_alternative<ClipboardStreamFrame::Finish>(frame.value)) {
    const std::int64_t serial = *receiver.receive(frame);  // the files are delivered here
    const bool downloads = receiver.downloads();
    inboundReported_ = inboundBytes_;
    reportInbound(id, true, std::nullopt);
    resetInbound();
    say(downloads ? "Saved to Downloads" : "Ready to paste");
    sendReceipt(id, serial, true);
  }
}

void MacClipboardStream::deliver(const Uuid& id, bool downloads, const std::vector<std::filesystem::path>& files) {
  if (downloads) {
    // Never over an existing file: a clash gets the next free numbered name.
    const std::vector<std::filesystem::path> saved = installFiles(files, downloadFolder_.value_or(downloadsDirectory()));
    if (downloaded) downloaded(id, saved);
    return;
  }
  if (board_.changeCount() != receiverBoardVersion_) {
    // Something was copied here meanwhile; that copy is what a paste expects.
    throw ConnectionFault::unavailable("Clipboard changed. Copy again.");
  }
  if (!board_.writeFileURLs(files)) throw ConnectionFault::unavailable("Couldn't copy files.");
}

std::filesystem::path MacClipboardStream::downloadsDirectory() const {
  createFolders(folders_.downloads, kDownloadsFolderMode);
  return folders_.downloads;
}

void MacClipboardStream::failInbound(const Uuid& id, const std::string& message) {
  if (failed) failed(id);
  inboundReported_ = inboundBytes_;
  reportInbound(id, false, message);
  resetInbound();
  refuse(id);
}

void MacClipboardStream::refuse(const Uuid& id) { sendReceipt(id, 0, false); }

void MacClipboardStream::sendReceipt(const Uuid& id, std::int64_t serial, bool ok) {
  if (const std::shared_ptr<SessionMessageSender> session = rtc_.lock()) {
    session->send(SessionMessage::FileReceipt{id, serial, ok}, false);
  }
}

void MacClipboardStream::reportInbound(const Uuid& id, bool finished, std::optional<std::string> message) {
  report({id, false, inboundNames_, inboundBytes_, inboundTotal_, finished, std::move(message)});
}

void MacClipboardStream::resetInbound() {
  inbound_.reset();  // an unpublished staging folder goes with its receiver
  idle_.cancel();
  inboundBytes_ = 0;
  inboundTotal_ = 0;
  inboundNames_.clear();
  inboundReported_ = -1;
}

void MacClipboardStream::restartIdleWatch(const Uuid& id) {
  idle_ = loop_.runAfter(inboundIdleLimit, [weak = weak_from_this(), id] {
    if (const auto self = weak.lock()) self->inboundWentIdle(id);
  });
}

void MacClipboardStream::inboundWentIdle(const Uuid& id) {
  if (!inbound_ || inbound_->id != id) return;
  if (failed) failed(id);
  reportInbound(id, false, "Transfer interrupted");
  inbound_.reset();
  refuse(id);
  say("Transfer interrupted");
}

}  // namespace hx
