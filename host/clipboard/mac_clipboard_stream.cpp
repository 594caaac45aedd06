#include "host/clipboard/mac_clipboard_stream.h"

#include "core/protocol/clipboard_stream_receiver.h"
#include "host/clipboard/mac_clipboard_stream_inbound.h"

namespace hx {

std::shared_ptr<MacClipboardStream> MacClipboardStream::create(EventLoop& loop,
                                                               std::weak_ptr<SessionMessageSender> session,
                                                               Pasteboard& board, Folders folders,
                                                               std::optional<std::filesystem::path> downloadFolder) {
  return std::shared_ptr<MacClipboardStream>(
      new MacClipboardStream(loop, std::move(session), board, std::move(folders), std::move(downloadFolder)));
}

MacClipboardStream::MacClipboardStream(EventLoop& loop, std::weak_ptr<SessionMessageSender> session,
                                       Pasteboard& board, Folders folders,
                                       std::optional<std::filesystem::path> downloadFolder)
    : loop_(loop),
      rtc_(std::move(session)),
      board_(board),
      folders_(std::move(folders)),
      downloadFolder_(std::move(downloadFolder)) {}

MacClipboardStream::~MacClipboardStream() = default;

Task<std::vector<std::filesystem::path>> MacClipboardStream::copiedFileURLs(Pasteboard& board) {
  co_return co_await board.readFileURLs();
}

void MacClipboardStream::detach() {
  if (inbound_ && failed) failed(inbound_->id);
  idle_.cancel();
  inbound_.reset();  // its staging folder goes with it
  outbound_.reset();
  wakeReceiptWaiter();  // a waiting sender sees its transfer gone
  rtc_.reset();
  inboundBytes_ = 0;
  inboundTotal_ = 0;
  inboundNames_.clear();
  inboundReported_ = -1;
}

void MacClipboardStream::report(MacStreamSnapshot snapshot) const {
  if (onSnapshot) onSnapshot(snapshot);
}

std::string MacClipboardStream::failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "Transfer failed.";
  }
}

void MacClipboardStream::say(const std::string& text) const {
  if (progress) progress(text);
}

}  // namespace hx
