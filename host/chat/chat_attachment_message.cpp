#include "host/chat/chat_attachment_message.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/cli/studio_chat_attachments.h"
#include "platform/image/image_conversion.h"

namespace hx::chat {
namespace {

constexpr std::array<std::string_view, 6> audioExtensions = {"wav", "mp3", "m4a", "aac", "flac", "ogg"};

std::string lowerCasedExtension(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

std::string_view trimmedCaption(const std::optional<std::string>& caption) {
  return caption ? Unicode::trimWhitespaceAndNewlines(*caption) : std::string_view();
}

}  // namespace

ChatAttachmentMessage ChatAttachmentMessage::classify(const std::vector<std::filesystem::path>& files) {
  ChatAttachmentMessage message;
  for (const auto& file : files) {
    const std::string extension = lowerCasedExtension(file);
    if (!extension.empty() && contains(StudioChatAttachments::photoExtensions, extension)) {
      message.images.push_back(file);
    } else if (!extension.empty() && contains(audioExtensions, extension)) {
      message.audio.push_back(file);
    } else {
      message.others.push_back(file);
    }
  }
  return message;
}

bool ChatAttachmentMessage::startsTurn(const std::optional<std::string>& caption, bool fromWorkspaceDevice) const {
  return fromWorkspaceDevice || !images.empty() || !trimmedCaption(caption).empty();
}

std::string ChatAttachmentMessage::text(const std::optional<std::string>& caption) const {
  std::string text;
  if (!others.empty()) {
    text = "User uploaded these files:";
    for (const auto& file : others) text += "\n- " + file.string();
    text += "\n\n";
  }
  const std::string_view trimmed = trimmedCaption(caption);
  if (!trimmed.empty()) {
    text += trimmed;
  } else if (!images.empty()) {
    text += "Please look at the images I sent.";
  } else {
    text += "Please look at the attachments I sent.";
  }
  return text;
}

std::vector<Json> ChatAttachmentMessage::input(const std::string& text) const {
  std::vector<Json> items;
  if (!text.empty()) items.push_back(Json{{"type", "text"}, {"text", text}, {"text_elements", Json::array()}});
  for (const auto& image : images) items.push_back(Json{{"type", "localImage"}, {"path", image.string()}});
  for (const auto& sound : audio) items.push_back(Json{{"type", "localAudio"}, {"path", sound.string()}});
  return items;
}

void ChatAttachmentMessage::convertImages() {
  for (auto& image : images) image = ImageConversion::convertedImagePath(image);
}

std::string savedAttachmentLineText(const std::filesystem::path& downloads, const std::filesystem::path& home,
                                    const std::vector<std::filesystem::path>& files) {
  // Both without a trailing separator, so that only whole names compare.
  const auto plain = [](const std::filesystem::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  const std::string shown = ProjectChatHost::abbreviateHomePath(plain(downloads), plain(home));
  std::string text = "Saved to " + shown + ": ";
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) text += "\u3001";
    text += files[i].filename().string();
  }
  return text;
}

}  // namespace hx::chat
