#pragma once

// Copied files between this host and a peer inside one desktop session, both
// ways: files copied on one side become pasteable on the other (clipboard
// mode: the receiver puts them on its clipboard) or are saved in the other
// side's Downloads folder (downloads mode). They travel as
// ClipboardStreamFrame values in the session's `fileStream` messages; the
// receiver confirms checkpoints and the finish with `fileReceipt` messages.
//
// One transfer id X, as the sender sends it:
//   start(names, downloads)
//   per file: file(name, size), bytes(1 to 24,576 bytes)..., with
//     checkpoint(serial) after each file's last piece (right after `file`
//     for an empty file) and whenever 393,216 or more bytes went out since
//     the last checkpoint
//   finish(serial) after the last file's checkpoint
// Serials count 1, 2, 3... over the checkpoints and the finish. After each,
// the sender waits (up to 60 s) for the receipt (X, serial, true); a
// receipt (X, 0, false) is the receiver's refusal. A sender that gives up
// after `start` sends `cancel`, which gets no answer. The receiver drops a
// transfer that shows no `start`, `file` or checkpoint for 120 s.
//
// Each direction runs at most one transfer at a time. Everything happens on
// the loop; the session is held weakly and detach() cuts the stream off.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/uuid.h"
#include "core/protocol/clipboard_stream_frame.h"
#include "host/clipboard/session_message_sender.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/task.h"

namespace hx {

class ClipboardStreamReceiver;

// One transfer at one moment, for progress displays.
struct MacStreamSnapshot {
  Uuid id;
  bool outgoing = false;
  std::vector<std::string> names;
  std::int64_t bytes = 0;  // content bytes moved so far
  std::int64_t total = 0;  // content bytes of the transfer as known so far
  bool finished = false;   // only in the snapshot of a completed transfer
  // The failure, cancellation or idle text; absent while running and on success.
  std::optional<std::string> message;

  friend bool operator==(const MacStreamSnapshot&, const MacStreamSnapshot&) = default;
};

class MacClipboardStream : public std::enable_shared_from_this<MacClipboardStream> {
 public:
  // Largest `bytes` payload, and the size of each read of a file.
  static constexpr std::size_t chunkSize = 24576;
  // A checkpoint follows the piece that brings the bytes since the last one
  // above this.
  static constexpr std::int64_t checkpointWindow = 393215;
  static constexpr std::chrono::seconds receiptDeadline{60};
  static constexpr std::chrono::seconds inboundIdleLimit{120};
  // Bytes between two progress snapshots.
  static constexpr std::int64_t snapshotStep = 262144;
  // The staging folder of downloads-mode transfers, inside the download folder.
  static constexpr const char* incomingFolderName = ".Halvix-Incoming";
  // Its name in earlier versions, whose leftovers are pruned beside it.
  static constexpr const char* formerIncomingFolderName = ".Tessary-Incoming";

  // `folders` gives the temporary folder (clipboard-mode staging) and the
  // user's Downloads; `downloadFolder`, when given, takes the latter's place.
  static std::shared_ptr<MacClipboardStream> create(EventLoop& loop, std::weak_ptr<SessionMessageSender> session,
                                                    Pasteboard& board, Folders folders,
                                                    std::optional<std::filesystem::path> downloadFolder = {});
  ~MacClipboardStream();
  MacClipboardStream(const MacClipboardStream&) = delete;
  MacClipboardStream& operator=(const MacClipboardStream&) = delete;

  // --- observers, set by the owner; each is called only when set ---
  // Whether to take an incoming downloads-mode transfer (id, names); unset
  // refuses them all.
  std::function<bool(const Uuid&, const std::vector<std::string>&)> acceptDownloads;
  // Where the files of a finished downloads-mode transfer were saved.
  std::function<void(const Uuid&, const std::vector<std::filesystem::path>&)> downloaded;
  // An incoming transfer failed, was canceled, went idle or was cut off.
  std::function<void(const Uuid&)> failed;
  // Short status texts of both directions.
  std::function<void(const std::string&)> progress;
  std::function<void(const MacStreamSnapshot&)> onSnapshot;
  // Whether incoming clipboard-mode transfers are taken.
  bool acceptClipboardFiles = true;

  // The local files copied on `board`, empty when none.
  static Task<std::vector<std::filesystem::path>> copiedFileURLs(Pasteboard& board);

  // Sends 1 to 64 regular files; with `requestID` as the answer to the
  // peer's download request (downloads mode, that id), otherwise in
  // clipboard mode under a new id. Ends once the peer confirmed the finish.
  // Before anything is sent it throws ConnectionFault unavailable: "Transfer
  // in progress.", "Choose 1–64 files.", "Choose files, not folders.", or
  // the text naming a file whose name the peer would refuse (FileError for
  // a file that cannot be inspected). Once started, a failure — the file
  // changed ("File incomplete. Copy again.", "File changed. Copy again."),
  // no receipt in time ("Transfer not confirmed. Copy again."), the peer's
  // refusal ("Transfer canceled."), detach() or the loss of the session
  // (Cancelled) — is reported in a snapshot, answered with `cancel` when the
  // session is still there, and thrown.
  Task<void> sendCopiedFiles(std::vector<std::filesystem::path> files, std::optional<Uuid> requestID = {});
  // A `fileReceipt` from the peer: counts for the outgoing transfer of that id only.
  void acceptReceipt(const Uuid& id, std::int64_t serial, bool ok);

  // A `fileStream` frame from the peer. Frames of no running transfer are
  // ignored; refusals of a `start` are answered with a refusal receipt only.
  // A failure of the running transfer drops it with everything it wrote,
  // answers with a refusal receipt and is thrown (ConnectionFault, FileError
  // or the failure to install the files) for the owner to show the peer.
  void receive(const Uuid& id, const ClipboardStreamFrame& frame);

  // Cuts the stream off from its session: the incoming transfer is dropped
  // (`failed` told), the outgoing one fails with Cancelled at its next step,
  // and nothing is sent any more.
  void detach();

  bool sending() const { return outbound_.has_value(); }
  bool receiving() const { return inbound_ != nullptr; }

 private:
  struct Receipt {
    std::int64_t serial = 0;
    bool ok = false;
  };
  struct Inbound;

  MacClipboardStream(EventLoop& loop, std::weak_ptr<SessionMessageSender> session, Pasteboard& board,
                     Folders folders, std::optional<std::filesystem::path> downloadFolder);

  // outgoing
  void sendFrame(ClipboardStreamFrame frame, const Uuid& id);
  Task<void> awaitReceipt(bool final, std::int64_t& serial, Uuid id);
  Task<void> receiptOrDeadline(MonotonicTime deadline);
  void wakeReceiptWaiter();
  void report(MacStreamSnapshot snapshot) const;
  void say(const std::string& text) const;
  // The user-facing text of a failure.
  static std::string failureText(const std::exception_ptr& failure);

  // incoming
  void receiveStart(const Uuid& id, const ClipboardStreamFrame::Start& start);
  void receiveFrame(const Uuid& id, const ClipboardStreamFrame& frame);
  void refuse(const Uuid& id);
  void sendReceipt(const Uuid& id, std::int64_t serial, bool ok);
  void reportInbound(const Uuid& id, bool finished, std::optional<std::string> message);
  void resetInbound();
  void restartIdleWatch(const Uuid& id);
  void inboundWentIdle(const Uuid& id);
  void failInbound(const Uuid& id, const std::string& message);
  void deliver(const Uuid& id, bool downloads, const std::vector<std::filesystem::path>& files);
  std::filesystem::path downloadsDirectory() const;

  EventLoop& loop_;
  std::weak_ptr<SessionMessageSender> rtc_;
  Pasteboard& board_;
  Folders folders_;
  std::optional<std::filesystem::path> downloadFolder_;

  // outgoing
  std::optional<Uuid> outbound_;
  std::optional<Receipt> receipt_;
  std::optional<Completion<>> receiptWaiter_;

  // incoming
  // Shared so that a frame being applied keeps its transfer even when an
  // observer called meanwhile drops it.
  std::shared_ptr<Inbound> inbound_;
  Timer idle_;
  std::int64_t receiverBoardVersion_ = 0;
  std::int64_t inboundBytes_ = 0;
  std::int64_t inboundTotal_ = 0;
  std::vector<std::string> inboundNames_;
  std::int64_t inboundReported_ = -1;
};

}  // namespace hx
