// Clipboard exchange of a desktop session: the device's text and files onto
// this machine's clipboard, and this machine's clipboard to the device when
// it asks, after a copy it injected, or when the remote user copied here.

#include <algorithm>

#include "core/protocol/connection_fault.h"
#include "host/clipboard/clipboard_bridge.h"
#include "host/model/host_model.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger clipboardLog("clipboard");

constexpr std::int64_t kChunkBytesV2 = 4096;
constexpr std::int64_t kChunkBytes = 24576;
constexpr Seconds kBoardPoll{0.05};
constexpr int kCopyChecks = 40;
constexpr int kSelectionChecks = 60;
// Only copies made while the device is being used are pushed.
constexpr std::chrono::seconds kRecentInput{8};
constexpr const char* kSelectFileText = "Select a file in the file manager first.";

}  // namespace

void HostModel::receiveClipboard(const ClipboardChunk& chunk) {
  if (chunk.carriesFiles() && !supportsClipboardFiles_) throw ConnectionFault::unsupportedVersion();
  const std::optional<ClipboardContent> content = clipboard_.appendContent(chunk, loop_.now());
  if (!content) return;
  if (!pasteboard_) throw ConnectionFault::unavailable("Couldn't copy.");
  ClipboardBridge::write(*content, *pasteboard_, ClipboardBridge::stagingRoot(folders_.runtime), loop_.wallNow());
  // The host's own write: the watch must not send it back.
  ownBoardChange_ = pasteboard_->changeCount();
  observedBoard_ = ownBoardChange_;
  if (const std::string* text = content->asText()) lastPublishedText_ = *text;
  if (auto copy = std::exchange(pendingCopy_, std::nullopt)) copy->cancel();
  if (supportsInteractiveV2_ && rtc_) rtc_->send(SessionMessage::ClipboardAcknowledged{chunk.id}, false);
}

void HostModel::requestClipboard() {
  if (!pasteboard_) return;
  const std::int64_t count = pasteboard_->changeCount();
  spawn(loop_, "clipboard to device",
        [this, alive = std::weak_ptr<char>(alive_), session = std::weak_ptr<RTCSession>(rtc_), count]() -> Task<void> {
          if (alive.expired()) co_return;
          co_await sendClipboard(session, count);
        });
}

Task<void> HostModel::sendClipboard(std::weak_ptr<RTCSession> session, std::int64_t changeCount) {
  const std::weak_ptr<char> alive = alive_;
  const auto stillCurrent = [this, &alive, &session, changeCount] {
    return !alive.expired() && session.lock() == rtc_ && pasteboard_ && pasteboard_->changeCount() == changeCount;
  };
  if (!stillCurrent()) co_return;
  Pasteboard* const board = pasteboard_;
  const std::vector<std::filesystem::path> files = co_await MacClipboardStream::copiedFileURLs(*board);
  if (alive.expired()) co_return;
  if (!files.empty()) {
    if (explicitFileTransfer_) {
      if (rtc_) rtc_->send(SessionMessage::Status{"Use Send files to transfer."}, false);
      co_return;
    }
    if (fileStream_) {
      const std::shared_ptr<MacClipboardStream> stream = fileStream_;
      std::optional<std::string> failure;
      try {
        co_await stream->sendCopiedFiles(files);
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (failure && !alive.expired() && rtc_) rtc_->send(SessionMessage::Status{*failure}, false);
      co_return;
    }
  }
  const std::optional<std::string> text = co_await board->readText();
  if (text && !text->empty() && stillCurrent()) publishClipboardText(*text);
}

void HostModel::publishClipboardText(const std::string& text) {
  if (text == lastPublishedText_ || !rtc_) return;
  lastPublishedText_ = text;
  try {
    const auto chunks = ClipboardAssembler::splitContent(
        ClipboardContent::text(text), supportsInteractiveV2_ ? kChunkBytesV2 : kChunkBytes, peerFileByteLimit_);
    for (const auto& chunk : chunks) rtc_->send(SessionMessage::Clipboard{chunk}, false);
  } catch (const std::exception& e) {
    rtc_->send(SessionMessage::Status{e.what()}, false);
  }
}

Task<void> HostModel::awaitCopiedContent(Uuid sessionID, std::int64_t changeCount) {
  const std::weak_ptr<char> alive = alive_;
  const CancelToken cancel = co_await currentCancelToken();
  for (int check = 0; check < kCopyChecks; ++check) {
    if (check > 0) co_await sleepFor(loop_, kBoardPoll);
    if (alive.expired() || cancel.cancelled() || currentSession_ != sessionID || !pasteboard_) co_return;
    const std::int64_t now = pasteboard_->changeCount();
    if (now != changeCount) {
      const std::weak_ptr<RTCSession> session = rtc_;
      co_await sendClipboard(session, now);
      co_return;
    }
  }
}

void HostModel::watchPasteboard() {
  if (!pasteboard_) return;
  const std::int64_t count = pasteboard_->changeCount();
  if (count == observedBoard_) return;
  observedBoard_ = count;
  if (count == ownBoardChange_) return;
  if (lastInputAt_ == MonotonicTime::min() || loop_.now() - lastInputAt_ >= kRecentInput) return;
  spawn(loop_, "clipboard watch", [this, alive = std::weak_ptr<char>(alive_)]() -> Task<void> {
    if (alive.expired() || !pasteboard_) co_return;
    Pasteboard* const board = pasteboard_;
    // Files are never pushed by the watch.
    const std::vector<std::filesystem::path> files = co_await MacClipboardStream::copiedFileURLs(*board);
    if (alive.expired() || !files.empty()) co_return;
    const std::optional<std::string> text = co_await board->readText();
    if (alive.expired()) co_return;
    if (text && !text->empty()) publishClipboardText(*text);
  });
}

Task<std::vector<std::filesystem::path>> HostModel::resolveRemoteSelection() {
  using Files = std::vector<std::filesystem::path>;
  const std::weak_ptr<char> alive = alive_;
  if (!pasteboard_) co_return Files{};
  Pasteboard* const board = pasteboard_;
  Files files = co_await board->readFileURLs();
  if (!files.empty() || alive.expired()) co_return files;
  // Nothing copied: the file manager in front copies its selection.
  if (!currentSession_ || !injector_ || !fileManagerActive()) co_return Files{};
  const std::int64_t before = board->changeCount();
  injector_->copySelection();
  for (int check = 0; check < kCopyChecks; ++check) {
    if (check > 0) {
      try {
        co_await sleepFor(loop_, kBoardPoll);
      } catch (const Cancelled&) {
        // A failed wait is no reason to stop looking.
      }
    }
    if (alive.expired()) co_return Files{};
    if (board->changeCount() == before) continue;
    files = co_await board->readFileURLs();
    if (!files.empty()) co_return files;
  }
  co_return Files{};
}

void HostModel::downloadSelection(const Uuid& transferID) {
  if (!fileStream_ || !injector_) throw ConnectionFault::unsupportedVersion();
  if (!fileManagerActive()) {
    if (rtc_) rtc_->send(SessionMessage::FileStream{transferID, ClipboardStreamFrame::Cancel{}}, false);
    throw ConnectionFault::unavailable(kSelectFileText);
  }
  const std::int64_t before = pasteboard_ ? pasteboard_->changeCount() : 0;
  injector_->copySelection();
  spawn(loop_, "file manager selection",
        [this, alive = std::weak_ptr<char>(alive_), stream = fileStream_, before, transferID,
         session = std::weak_ptr<RTCSession>(rtc_)]() -> Task<void> {
          if (alive.expired()) co_return;
          co_await sendFileManagerSelection(stream, before, transferID, session);
        });
}

Task<void> HostModel::sendFileManagerSelection(std::shared_ptr<MacClipboardStream> stream, std::int64_t before,
                                               Uuid transferID, std::weak_ptr<RTCSession> session) {
  const std::weak_ptr<char> alive = alive_;
  const auto cancelTransfer = [&session, transferID] {
    if (auto live = session.lock()) live->send(SessionMessage::FileStream{transferID, ClipboardStreamFrame::Cancel{}}, false);
  };
  const auto status = [&session](const std::string& text) {
    if (auto live = session.lock()) live->send(SessionMessage::Status{text}, false);
  };
  for (int check = 0; check < kSelectionChecks; ++check) {
    if (check > 0) co_await sleepFor(loop_, kBoardPoll);
    if (alive.expired() || fileStream_ != stream || !pasteboard_) co_return;
    if (pasteboard_->changeCount() == before) continue;
    Pasteboard* const board = pasteboard_;
    const std::vector<std::filesystem::path> files = co_await MacClipboardStream::copiedFileURLs(*board);
    if (alive.expired() || fileStream_ != stream) co_return;
    if (files.empty()) continue;
    std::optional<std::string> failure;
    try {
      co_await stream->sendCopiedFiles(files, transferID);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure) {
      status(*failure);
      cancelTransfer();
    }
    co_return;
  }
  clipboardLog.info("no selection copied for transfer " + transferID.toString());
  cancelTransfer();
  status(kSelectFileText);
}

bool HostModel::fileManagerActive() const {
  if (!desktop_.windows) return false;
  const std::optional<WindowInfo> active = desktop_.windows->activeWindow();
  if (!active) return false;
  return std::find(kFileManagers.begin(), kFileManagers.end(), active->ownerIdentifier) != kFileManagers.end();
}

}  // namespace hx
