#include "core/git/chat_patch.h"

#include "core/codec/unicode_text.h"

namespace hx::ChatPatch {

std::string truncatedForPreview(std::string_view text) {
  if (text.size() <= previewByteLimit) return std::string(text);
  std::string kept = Unicode::replacingInvalidUtf8(text.substr(0, previewByteLimit));
  kept.append(truncationNotice);
  return kept;
}

std::string unifiedDiff(std::string_view path, std::string_view kind,
                        const std::optional<std::string>& movePath, std::string_view body) {
  if (body.starts_with("diff --git ")) return std::string(body);
  const std::string_view newPath = movePath ? std::string_view(*movePath) : path;
  const bool isAdd = kind == "add";
  const bool isDelete = kind == "delete";

  std::string out;
  out.reserve(body.size() + 2 * (path.size() + newPath.size()) + 64);
  out.append("diff --git a/").append(path).append(" b/").append(newPath).append("\n");
  if (movePath) {
    out.append("rename from ").append(path).append("\n");
    out.append("rename to ").append(*movePath).append("\n");
  }
  if (body.starts_with("--- ")) return out.append(body);

  if (isAdd) {
    out.append("--- /dev/null\n");
  } else {
    out.append("--- a/").append(path).append("\n");
  }
  if (isDelete) {
    out.append("+++ /dev/null\n");
  } else {
    out.append("+++ b/").append(newPath).append("\n");
  }
  if (body.empty() || (!isAdd && !isDelete) || body.starts_with("@@")) return out.append(body);

  // The bare content of a whole file: one hunk of added or removed lines.
  std::string_view content = body;
  if (content.ends_with('\n')) content.remove_suffix(1);
  std::size_t lineCount = 1;
  for (char c : content) lineCount += c == '\n' ? 1 : 0;
  const std::string count = std::to_string(lineCount);
  out.append(isAdd ? "@@ -0,0 +1," + count + " @@" : "@@ -1," + count + " +0,0 @@").append("\n");
  const char sign = isAdd ? '+' : '-';
  out.reserve(out.size() + content.size() + lineCount);
  out.push_back(sign);
  for (char c : content) {
    out.push_back(c);
    if (c == '\n') out.push_back(sign);
  }
  return out;
}

}  // namespace hx::ChatPatch
