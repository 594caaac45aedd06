#pragma once

// What a device's upload into a chat becomes for Codex and for the room:
// its saved files sorted into pictures, sounds and other files, the message
// text, the turn's input items, and the line telling the room where the files
// were saved when no turn starts.
//
// The upload itself (store, rooms, "ack", the user line, the submission) is
// the chat host's; this type holds no state beyond the paths and does no I/O
// except convertImages.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/codec/json_fwd.h"

namespace hx::chat {

struct ChatAttachmentMessage {
  // Sent to Codex as "localImage" items.
  std::vector<std::filesystem::path> images;
  // Sent to Codex as "localAudio" items.
  std::vector<std::filesystem::path> audio;
  // Listed by path in the message text.
  std::vector<std::filesystem::path> others;

  // Sorts `files` by their lower-cased extension, each class in transfer
  // order: the attachment store's photo extensions are images, "wav", "mp3",
  // "m4a", "aac", "flac", "ogg" audio, the rest (no extension too) others.
  static ChatAttachmentMessage classify(const std::vector<std::filesystem::path>& files);

  // Whether the upload goes to Codex at all: a file-only upload (no picture,
  // a blank caption) from a device that does not work in the project is
  // stored and shown but starts no turn.
  bool startsTurn(const std::optional<std::string>& caption, bool fromWorkspaceDevice) const;

  // The message: "User uploaded these files:" and one "- <path>" line per
  // other file, then (after an empty line) the caption trimmed of white space
  // and line breaks, or, when it is blank, a request to look at the images or
  // at the attachments.
  std::string text(const std::optional<std::string>& caption) const;

  // The turn's input items: the text, then one "localImage" per image and
  // one "localAudio" per sound, in that order.
  std::vector<Json> input(const std::string& text) const;

  // Replaces each HEIC or HEIF picture by a JPEG copy beside it (the picture
  // itself when it cannot be converted). Decodes whole pictures: blocking,
  // for a thread off the model loop.
  void convertImages();
};

// The system line posted when an upload starts no turn: "Saved to <folder>: "
// and the files' names joined by "、", where <folder> is `downloads` with the
// user's `home` written "~" ("~/Downloads/Halvix Remote").
std::string savedAttachmentLineText(const std::filesystem::path& downloads, const std::filesystem::path& home,
                                    const std::vector<std::filesystem::path>& files);

}  // namespace hx::chat
