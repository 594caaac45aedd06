#pragma once

#include <memory>

#include "platform/pasteboard/pasteboard.h"

namespace hx {

// The clipboard of a GNOME Wayland session, through a remote-desktop
// session's clipboard of the compositor's own interface on the session bus
// (the compositor keeps XWayland's X11 clipboard in step). A thread of its
// own holds the session and hands what the host wrote to any application
// that pastes; reads of another application's contents run off that thread
// and resume on the reading task's loop.
//
// Text goes out and is read as "text/plain;charset=utf-8" (and
// UTF8_STRING); files as "text/uri-list" and "x-special/gnome-copied-files".
//
// One per process: the host makes one at start.
class MutterPasteboard final : public Pasteboard {
 public:
  // Throws PasteboardError (platform/pasteboard/x11_pasteboard.h) when the
  // session bus or the compositor's interface cannot be reached.
  MutterPasteboard();
  ~MutterPasteboard() override;
  MutterPasteboard(const MutterPasteboard&) = delete;
  MutterPasteboard& operator=(const MutterPasteboard&) = delete;

  std::int64_t changeCount() const override;
  Task<std::vector<std::filesystem::path>> readFileURLs() override;
  Task<std::optional<std::string>> readText() override;
  bool writeText(const std::string& text) override;
  bool writeFileURLs(const std::vector<std::filesystem::path>& files) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace hx
