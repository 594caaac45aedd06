#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/protocol/clipboard_file_sink.h"
#include "core/protocol/clipboard_stream_frame.h"

namespace hx {

// The receiving side of one clipboard file stream, from its accepted `start`
// to its `finish` or `cancel`: files arrive in the announced order,
// checkpoints and the finish carry one sequence of serials from 1, and the
// bytes go through a ClipboardFileSink.
//
// Any throw ends the stream: the owner answers with a refusal receipt
// (serial 0, false) and drops the receiver, which takes every written file
// with it. One owner, one thread at a time.
class ClipboardStreamReceiver {
 public:
  // Accepts `start` unless it names no file, more than 64, or a name that
  // ClipboardFileSink::validName() refuses (invalidMessage). The staging folder
  // goes under `root`; the announced sizes may add up to `byteLimit`. At the
  // finish `deliver` gets the files: in clipboard mode they stay in place, in
  // downloads mode `deliver` moves them out and the staging folder goes.
  ClipboardStreamReceiver(const ClipboardStreamFrame::Start& start,
                          const std::filesystem::path& root, std::uint64_t byteLimit,
                          ClipboardFileSink::Publisher deliver);

  // Applies the next frame. Gives the serial of an accepted checkpoint or
  // finish, for the owner's positive receipt. Throws invalidMessage for a
  // frame out of order: a file other than the next announced one, a serial
  // other than the expected one, another `start`, anything after the end. The
  // sink's refusals and failures, and those of `deliver`, pass unchanged.
  std::optional<std::int64_t> receive(const ClipboardStreamFrame& frame);

  bool downloads() const { return downloads_; }
  bool isFinished() const { return state_ == State::finished; }
  bool isCancelled() const { return state_ == State::cancelled; }
  // The staging folder; gone once the receiver is, unless the files were kept.
  const std::filesystem::path& directory() const { return directory_; }

 private:
  enum class State { receiving, finished, cancelled };

  std::optional<std::int64_t> take(const ClipboardStreamFrame::Start&);
  std::optional<std::int64_t> take(const ClipboardStreamFrame::File&);
  std::optional<std::int64_t> take(const ClipboardStreamFrame::Bytes&);
  std::optional<std::int64_t> take(const ClipboardStreamFrame::Checkpoint&);
  std::optional<std::int64_t> take(const ClipboardStreamFrame::Finish&);
  std::optional<std::int64_t> take(const ClipboardStreamFrame::Cancel&);
  void expectSerial(std::int64_t serial);

  std::deque<std::string> pendingNames_;
  bool downloads_ = false;
  ClipboardFileSink::Publisher deliver_;
  std::unique_ptr<ClipboardFileSink> sink_;
  std::filesystem::path directory_;
  std::int64_t expected_ = 1;
  State state_ = State::receiving;
};

}  // namespace hx
