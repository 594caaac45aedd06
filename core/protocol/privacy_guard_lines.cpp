#include "core/protocol/privacy_guard_lines.h"

namespace hx {

PrivacyGuardLineBuffer::Taken PrivacyGuardLineBuffer::append(std::string_view bytes) {
  Taken taken;
  if (overLimit_) {
    taken.overLimit = true;
    return taken;
  }
  pending_.append(bytes);
  std::size_t start = 0;
  for (std::size_t feed = pending_.find('\n'); feed != std::string::npos; feed = pending_.find('\n', start)) {
    const std::size_t length = feed - start;
    if (limits_.checkCompleteLines && length > currentLimit()) {
      overLimit_ = true;
      break;
    }
    taken.lines.emplace_back(pending_, start, length);
    ++linesTaken_;
    start = feed + 1;
  }
  pending_.erase(0, start);
  if (!overLimit_ && pending_.size() > currentLimit()) overLimit_ = true;
  if (overLimit_) pending_.clear();
  taken.overLimit = overLimit_;
  return taken;
}

}  // namespace hx
