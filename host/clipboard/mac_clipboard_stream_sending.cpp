// The outgoing half of MacClipboardStream.

#include <unistd.h>

#include <cerrno>

#include "core/base/posix_file.h"
#include "core/codec/unicode_text.h"
#include "core/protocol/clipboard_file_sink.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/session_message.h"
#include "host/clipboard/byte_count_text.h"
#include "host/clipboard/mac_clipboard_stream.h"
#include "host/clipboard/plain_file.h"

namespace hx {
namespace {

// A Linux file name may hold what the receiving side refuses (":", control
// characters, bytes that are not UTF-8); such a file is named before
// anything is sent rather than failing the transfer half-way.
std::optional<ConnectionFault> nameTheReceiverRefuses(const std::string& name) {
  if (ClipboardFileSink::validName(name)) return std::nullopt;
  if (Unicode::isValidUtf8(name) && !Unicode::containsControlOrFormat(name)) {
    return ConnectionFault::unavailable("Rename \"" + name + "\" to send it: file names can't contain \":\".");
  }
  return ConnectionFault::unavailable("Rename files whose names hold control characters or unreadable text to send them.");
}

}  // namespace

Task<void> MacClipboardStream::sendCopiedFiles(std::vector<std::filesystem::path> files,
                                               std::optional<Uuid> requestID) {
  // The stream lives until this transfer ends, even when its owner lets go.
  const std::shared_ptr<MacClipboardStream> self = shared_from_this();
  if (outbound_) throw ConnectionFault::unavailable("Transfer in progress.");
  if (files.empty() || files.size() > ClipboardFileSink::maximumFileCount) {
    throw ConnectionFault::unavailable("Choose 1\u201364 files.");
  }
  const Uuid id = requestID.value_or(Uuid::random());
  std::vector<std::string> names;
  std::int64_t total = 0;
  for (const auto& file : files) {
    total += plainFileSize(file);
    names.push_back(file.filename().string());
    if (auto refusal = nameTheReceiverRefuses(names.back())) throw *refusal;
  }

  outbound_ = id;
  receipt_.reset();
  std::int64_t serial = 0;
  report({id, true, names, 0, total, false, std::nullopt});

  std::int64_t sent = 0;
  std::exception_ptr failure;
  try {
    sendFrame(ClipboardStreamFrame::Start{names, requestID.has_value()}, id);
    std::int64_t lastReported = 0;
    Bytes piece(chunkSize);
    for (std::size_t index = 0; index < files.size(); ++index) {
      const PlainFile file = PlainFile::open(files[index]);
      sendFrame(ClipboardStreamFrame::File{names[index], static_cast<std::uint64_t>(file.size)}, id);
      std::int64_t fileSent = 0;
      std::int64_t window = 0;
      for (;;) {
        const ssize_t got = ::read(file.fd.get(), piece.data(), piece.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw FileError("cannot read", files[index], errno);
        if (got == 0) {
          if (fileSent != file.size) throw ConnectionFault::unavailable("File incomplete. Copy again.");
          co_await awaitReceipt(false, serial, id);
          break;
        }
        if (got > file.size - fileSent) throw ConnectionFault::unavailable("File changed. Copy again.");
        sendFrame(ClipboardStreamFrame::Bytes{Bytes(piece.begin(), piece.begin() + got)}, id);
        fileSent += got;
        window += got;
        sent += got;
        if (sent == total || sent - lastReported >= snapshotStep) {
          report({id, true, names, sent, total, false, std::nullopt});
          lastReported = sent;
        }
        if (window > checkpointWindow) {
          co_await awaitReceipt(false, serial, id);
          say("Sending " + std::to_string(index + 1) + "/" + std::to_string(files.size()) + " \u00B7 " +
              fileByteCountText(fileSent));
          window = 0;
        }
      }
      if (index + 1 == files.size()) co_await awaitReceipt(true, serial, id);
    }
  } catch (...) {
    failure = std::current_exception();
  }

  if (failure) {
    report({id, true, names, sent, total, false, failureText(failure)});
    try {
      sendFrame(ClipboardStreamFrame::Cancel{}, id);
    } catch (...) {
      // Detached or superseded: nowhere to say it.
    }
    if (outbound_ == id) outbound_.reset();
    std::rethrow_exception(failure);
  }
  report({id, true, names, total, total, true, std::nullopt});
  say("Files delivered");
  outbound_.reset();
}

void MacClipboardStream::sendFrame(ClipboardStreamFrame frame, const Uuid& id) {
  const std::shared_ptr<SessionMessageSender> session = rtc_.lock();
  if (outbound_ != id || !session) throw Cancelled();
  session->send(SessionMessage::FileStream{id, std::move(frame)}, false);
}

Task<void> MacClipboardStream::awaitReceipt(bool final, std::int64_t& serial, Uuid id) {
  ++serial;
  if (final) {
    sendFrame(ClipboardStreamFrame::Finish{serial}, id);
  } else {
    sendFrame(ClipboardStreamFrame::Checkpoint{serial}, id);
  }
  const MonotonicTime deadline = loop_.now() + receiptDeadline;
  for (;;) {
    if (loop_.now() >= deadline) throw ConnectionFault::unavailable("Transfer not confirmed. Copy again.");
    if (outbound_ != id) throw Cancelled();
    // A refusal left from before ends the wait; a confirmation of an
    // earlier serial does not count.
    if (receipt_ && !receipt_->ok) throw ConnectionFault::unavailable("Transfer canceled.");
    if (receipt_ && receipt_->serial == serial) co_return;
    co_await receiptOrDeadline(deadline);
  }
}

Task<void> MacClipboardStream::receiptOrDeadline(MonotonicTime deadline) {
  Completion<> woken;
  receiptWaiter_ = woken;
  const Timer timer = loop_.runAt(deadline, [woken]() mutable { woken.resolve(); });
  co_await woken;
}

void MacClipboardStream::wakeReceiptWaiter() {
  if (receiptWaiter_) receiptWaiter_->resolve();
  receiptWaiter_.reset();
}

void MacClipboardStream::acceptReceipt(const Uuid& id, std::int64_t serial, bool ok) {
  if (outbound_ != id) return;
  receipt_ = Receipt{serial, ok};
  wakeReceiptWaiter();
}

}  // namespace hx
