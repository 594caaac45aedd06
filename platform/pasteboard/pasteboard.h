#pragma once

// The desktop's clipboard as the host sees it: text, or a list of local files
// another application copied, and a count that moves whenever the clipboard
// changes hands. The host keeps one for the whole process (X11Pasteboard on
// the desktop's display; an in-memory fake in tests).
//
// Reads are tasks: the contents may live in another application, which takes
// its time to hand them over. Writes make the host the clipboard's owner at
// once and keep serving the contents to other applications until something
// else is copied.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/task.h"

namespace hx {

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;

  // Moves each time the clipboard gets new contents: another application
  // copies, its owner goes away, or a write below succeeds (the count has
  // moved by the time the write returns, so a caller can record it as its
  // own change).
  virtual std::int64_t changeCount() const = 0;

  // The local files on the clipboard, in the order copied; empty when it
  // holds none (text, or only links to elsewhere).
  virtual Task<std::vector<std::filesystem::path>> readFileURLs() = 0;
  // The clipboard's text (UTF-8); nothing when it holds none.
  virtual Task<std::optional<std::string>> readText() = 0;

  // Replace the clipboard's contents. False when the clipboard refused them
  // (the display is gone, or another application took it back first).
  virtual bool writeText(const std::string& text) = 0;
  virtual bool writeFileURLs(const std::vector<std::filesystem::path>& files) = 0;
};

}  // namespace hx
