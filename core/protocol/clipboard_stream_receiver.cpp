#include "core/protocol/clipboard_stream_receiver.h"

#include <algorithm>

#include "core/protocol/connection_fault.h"

namespace hx {

ClipboardStreamReceiver::ClipboardStreamReceiver(const ClipboardStreamFrame::Start& start,
                                                 const std::filesystem::path& root,
                                                 std::uint64_t byteLimit,
                                                 ClipboardFileSink::Publisher deliver)
    : pendingNames_(start.names.begin(), start.names.end()),
      downloads_(start.downloads),
      deliver_(std::move(deliver)) {
  const auto count = static_cast<std::int64_t>(start.names.size());
  if (count < 1 || count > ClipboardFileSink::maximumFileCount ||
      !std::all_of(start.names.begin(), start.names.end(),
                   [](const std::string& name) { return ClipboardFileSink::validName(name); })) {
    throw ConnectionFault::invalidMessage();
  }
  sink_ = std::make_unique<ClipboardFileSink>(count, root, byteLimit);
  directory_ = sink_->directory();
}

std::optional<std::int64_t> ClipboardStreamReceiver::receive(const ClipboardStreamFrame& frame) {
  if (state_ != State::receiving) throw ConnectionFault::invalidMessage();
  return std::visit([this](const auto& c) { return take(c); }, frame.value);
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(const ClipboardStreamFrame::Start&) {
  throw ConnectionFault::invalidMessage();
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(const ClipboardStreamFrame::File& file) {
  if (pendingNames_.empty() || pendingNames_.front() != file.name) {
    throw ConnectionFault::invalidMessage();
  }
  sink_->begin(file.name, file.size);
  pendingNames_.pop_front();
  return std::nullopt;
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(const ClipboardStreamFrame::Bytes& b) {
  sink_->append(b.data);
  return std::nullopt;
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(
    const ClipboardStreamFrame::Checkpoint& checkpoint) {
  expectSerial(checkpoint.serial);
  return checkpoint.serial;
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(
    const ClipboardStreamFrame::Finish& finish) {
  expectSerial(finish.serial);
  sink_->publish(!downloads_, deliver_);
  state_ = State::finished;
  return finish.serial;
}

std::optional<std::int64_t> ClipboardStreamReceiver::take(const ClipboardStreamFrame::Cancel&) {
  sink_.reset();  // the files written so far go at once
  state_ = State::cancelled;
  return std::nullopt;
}

void ClipboardStreamReceiver::expectSerial(std::int64_t serial) {
  if (serial != expected_) throw ConnectionFault::invalidMessage();
  ++expected_;
}

}  // namespace hx
