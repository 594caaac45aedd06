#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace hx::test {

// xclip as "the other application" of clipboard tests, on a given display
// (an XvfbDisplay's name). Targets are X atom names: "UTF8_STRING",
// "text/uri-list", "x-special/gnome-copied-files", "TARGETS".

// Checks `condition` every few milliseconds until it holds (true) or ten
// seconds pass (false): for what another process does in its own time, like
// xclip taking the selection.
bool waitUntil(const std::function<bool()>& condition);

// False where xclip is not installed; tests then skip.
bool xclipAvailable();

// What `xclip -o` pastes from the CLIPBOARD selection for `target`. Throws
// std::runtime_error when xclip fails (nothing of that target to paste).
std::string xclipPaste(const std::string& display, const std::string& target = "UTF8_STRING");

// `xclip -i` holding `data` as `target` on the CLIPBOARD selection, as another
// application's copy, until it loses the selection or the object goes. The
// copy is made once xclip has read all of `data`; wait for the clipboard's
// change count to move before relying on it.
class XclipCopy {
 public:
  XclipCopy(const std::string& display, std::string_view data, const std::string& target = "UTF8_STRING");
  ~XclipCopy();
  XclipCopy(const XclipCopy&) = delete;
  XclipCopy& operator=(const XclipCopy&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace hx::test
