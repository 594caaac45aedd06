#include "core/protocol/clipboard_assembler.h"

#include <algorithm>

#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"

namespace hx {
namespace {

std::int64_t transferLimit(bool files) {
  return files ? ProtocolLimits::clipboardTransferBytes : ProtocolLimits::clipboardBytes;
}

}  // namespace

std::optional<ClipboardContent> ClipboardAssembler::appendContent(const ClipboardChunk& chunk,
                                                                  MonotonicTime now) {
  const bool files = chunk.carriesFiles();
  const std::int64_t limit = transferLimit(files);
  const std::int64_t maximumCount = limit / minimumChunkBytes;
  if (chunk.count < 1 || chunk.count > maximumCount || chunk.index < 0 ||
      chunk.index >= chunk.count ||
      chunk.data.size() > static_cast<std::size_t>(maximumChunkBytes)) {
    throw ConnectionFault::invalidMessage();
  }
  // A chunk exactly at the deadline still belongs to its transfer.
  if (!transfer_ || *transfer_ != chunk.id || deadline_ < now) start(chunk, now);
  if (chunk.count != count_ || files != files_) {
    reset();
    throw ConnectionFault::invalidMessage();
  }
  if (const auto held = chunks_.find(chunk.index); held != chunks_.end()) {
    if (held->second != chunk.data) {
      reset();
      throw ConnectionFault::invalidMessage();
    }
  } else {
    chunks_.emplace(chunk.index, chunk.data);
    byteCount_ += static_cast<std::int64_t>(chunk.data.size());
  }
  if (byteCount_ > limit) {
    reset();
    throw ConnectionFault::oversizedMessage();
  }
  if (static_cast<std::int64_t>(chunks_.size()) < count_) return std::nullopt;

  Bytes payload;
  payload.reserve(static_cast<std::size_t>(byteCount_));
  for (const auto& [index, data] : chunks_) payload.insert(payload.end(), data.begin(), data.end());
  reset();
  ClipboardContent content = ClipboardContent::fromTransferPayload(payload, files);
  content.validate();
  return content;
}

std::optional<std::string> ClipboardAssembler::append(const ClipboardChunk& chunk,
                                                      MonotonicTime now) {
  std::optional<ClipboardContent> content = appendContent(chunk, now);
  if (!content) return std::nullopt;
  const std::string* text = content->asText();
  if (text == nullptr) throw ConnectionFault::invalidMessage();
  return *text;
}

void ClipboardAssembler::reset() {
  transfer_.reset();
  chunks_.clear();
  count_ = 0;
  byteCount_ = 0;
}

void ClipboardAssembler::start(const ClipboardChunk& chunk, MonotonicTime now) {
  transfer_ = chunk.id;
  chunks_.clear();
  count_ = chunk.count;
  byteCount_ = 0;
  files_ = chunk.carriesFiles();
  deadline_ = now + (files_ ? filesDeadline : textDeadline);
}

std::vector<ClipboardChunk> ClipboardAssembler::splitContent(const ClipboardContent& content,
                                                             std::int64_t chunkBytes,
                                                             std::int64_t peerFileByteLimit) {
  content.validate();
  const auto* files = content.asFiles();
  if (files != nullptr) {
    std::int64_t total = 0;
    for (const ClipboardFile& file : *files) total += static_cast<std::int64_t>(file.data.size());
    if (total > peerFileByteLimit) {
      const std::int64_t mebibytes = std::max<std::int64_t>(peerFileByteLimit, 0) / (1024 * 1024);
      throw ConnectionFault::unavailable("Files exceed the " + std::to_string(mebibytes) +
                                         " MiB limit.");
    }
  }
  const Bytes payload = content.transferPayload();
  if (payload.size() > static_cast<std::size_t>(ProtocolLimits::clipboardTransferBytes)) {
    throw ConnectionFault::oversizedMessage();
  }
  const auto size = static_cast<std::int64_t>(payload.size());
  const std::int64_t step = std::clamp(chunkBytes, minimumChunkBytes, maximumChunkBytes);
  const std::int64_t count = std::max<std::int64_t>(1, (size + step - 1) / step);
  const Uuid id = Uuid::random();
  const std::optional<bool> filesFlag = files != nullptr ? std::optional(true) : std::nullopt;

  std::vector<ClipboardChunk> chunks;
  chunks.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const auto begin = payload.begin() + std::min(i * step, size);
    const auto end = payload.begin() + std::min((i + 1) * step, size);
    chunks.emplace_back(id, i, count, Bytes(begin, end), filesFlag);
  }
  return chunks;
}

std::vector<ClipboardChunk> ClipboardAssembler::split(const std::string& text,
                                                      std::int64_t chunkBytes) {
  return splitContent(ClipboardContent::text(text), chunkBytes, ProtocolLimits::clipboardFileBytes);
}

}  // namespace hx
