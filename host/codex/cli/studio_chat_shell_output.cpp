#include "host/codex/cli/studio_chat_shell_output.h"

#include <charconv>

#include "core/codec/unicode_text.h"

namespace hx {

namespace {

constexpr char kMarkerStart = '\x1e';
constexpr char kTrailerEnd = '\x1f';

// A decimal integer filling the whole text, with an optional sign.
std::optional<int> decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

StudioChatShellOutput::StudioChatShellOutput(std::string_view token) {
  marker_.push_back(kMarkerStart);
  marker_.append(token);
  marker_.push_back(':');
}

std::optional<StudioChatShellOutput::Trailer> StudioChatShellOutput::feed(std::string_view bytes) {
  pending_.append(bytes);
  const auto at = pending_.find(marker_);
  if (at == std::string::npos) {
    // Whatever could not start the marker is output; the tail might.
    if (pending_.size() > marker_.size()) {
      const std::size_t settled = pending_.size() - marker_.size();
      capture(std::string_view(pending_).substr(0, settled));
      pending_.erase(0, settled);
    }
    return std::nullopt;
  }
  const std::size_t trailerStart = at + marker_.size();
  const auto end = pending_.find(kTrailerEnd, trailerStart);
  if (end == std::string::npos) return std::nullopt;
  capture(std::string_view(pending_).substr(0, at));
  Trailer trailer = parseTrailer(std::string_view(pending_).substr(trailerStart, end - trailerStart));
  pending_.clear();
  return trailer;
}

void StudioChatShellOutput::flushHeldBack() {
  capture(pending_);
  pending_.clear();
}

void StudioChatShellOutput::capture(std::string_view bytes) {
  const std::size_t room = kCapturedLimit - captured_.size();
  if (bytes.size() > room) truncated_ = true;
  captured_.append(bytes.substr(0, room));
}

std::string StudioChatShellOutput::text() const {
  std::string text = Unicode::replacingInvalidUtf8(captured_);
  if (truncated_) text.append(kTruncationNote);
  return text;
}

StudioChatShellOutput::Trailer StudioChatShellOutput::parseTrailer(std::string_view trailer) {
  const std::string text = Unicode::replacingInvalidUtf8(trailer);
  const auto colon = text.find(':');
  Trailer parsed;
  parsed.status = decimal(std::string_view(text).substr(0, colon)).value_or(0);
  if (colon != std::string::npos) parsed.directory = text.substr(colon + 1);
  return parsed;
}

}  // namespace hx
