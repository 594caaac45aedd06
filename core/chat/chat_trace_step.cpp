#include "core/chat/chat_trace_step.h"

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"

namespace hx {
namespace {

// Room kept for the line break and the marker under a kept command line.
constexpr std::size_t kCommandHeadReserve = 24;

// The first line feed that is a character of its own: one right after a
// carriage return belongs to a CR LF pair, which is no lone line break.
std::size_t firstLoneLineFeed(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos;
       at = text.find('\n', at + 1)) {
    if (at == 0 || text[at - 1] != '\r') return at;
  }
  return std::string_view::npos;
}

std::string lastBytes(std::string_view text, std::size_t count) {
  return Unicode::replacingInvalidUtf8(text.substr(text.size() - std::min(count, text.size())));
}

}  // namespace

std::string truncatedTraceOutput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  if (text.starts_with("$ ")) {
    if (const std::size_t lineBreak = firstLoneLineFeed(text);
        lineBreak != std::string_view::npos) {
      const std::string_view head = text.substr(0, lineBreak);
      if (head.size() + kCommandHeadReserve < limit) {
        std::string out(head);
        out += '\n';
        out += kEarlierOutputOmitted;
        out += '\n';
        out += lastBytes(text.substr(lineBreak + 1), limit - (head.size() + kCommandHeadReserve));
        return out;
      }
    }
  }
  std::string out(kEarlierOutputOmitted);
  out += '\n';
  out += lastBytes(text, limit);
  return out;
}

ChatTraceStep ChatTraceStep::make(std::string id, ChatTraceStepKind kind,
                                  ChatTraceStepStatus status, std::string title,
                                  std::string_view detail, std::optional<std::string> cwd,
                                  std::optional<std::int64_t> exitCode,
                                  std::optional<std::int64_t> durationMs,
                                  std::optional<std::int64_t> startedAtMs,
                                  std::optional<std::int64_t> completedAtMs) {
  return ChatTraceStep{
      .id = std::move(id),
      .kind = kind,
      .status = status,
      .title = std::move(title),
      .detail = truncatedTraceOutput(detail, detailByteLimit),
      .cwd = std::move(cwd),
      .exitCode = exitCode,
      .durationMs = durationMs,
      .startedAtMs = startedAtMs,
      .completedAtMs = completedAtMs,
  };
}

Json ChatTraceStep::toJson() const {
  return JsonObjectWriter()
      .put("id", id)
      .put("kind", kind)
      .put("status", status)
      .put("title", title)
      .put("detail", detail)
      .put("cwd", cwd)
      .put("exitCode", exitCode)
      .put("durationMs", durationMs)
      .put("startedAtMs", startedAtMs)
      .put("completedAtMs", completedAtMs)
      .take();
}

ChatTraceStep ChatTraceStep::fromJson(const Json& json) {
  const JsonObjectReader r(json, "ChatTraceStep");
  return ChatTraceStep{
      .id = r.required<std::string>("id"),
      .kind = r.required<ChatTraceStepKind>("kind"),
      .status = r.required<ChatTraceStepStatus>("status"),
      .title = r.required<std::string>("title"),
      .detail = r.required<std::string>("detail"),
      .cwd = r.optional<std::string>("cwd"),
      .exitCode = r.optional<std::int64_t>("exitCode"),
      .durationMs = r.optional<std::int64_t>("durationMs"),
      .startedAtMs = r.optional<std::int64_t>("startedAtMs"),
      .completedAtMs = r.optional<std::int64_t>("completedAtMs"),
  };
}

}  // namespace hx
