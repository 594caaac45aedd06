#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "platform/pasteboard/pasteboard.h"

namespace hx {

// The clipboard could not be reached; what() names the display and the reason.
class PasteboardError : public Error {
 public:
  using Error::Error;
};

// The CLIPBOARD selection of one X display. A connection and a window of its
// own live on a thread of their own, which serves what the host wrote to any
// application that pastes (large contents in increments), fetches what other
// applications copied, and counts owner changes as the XFIXES extension
// reports them. So pastes elsewhere never wait for the host's loop, and the
// host's loop never waits for another application: reads are tasks resumed
// on the reading task's loop; writes return after one exchange with the X
// server.
//
// Text goes out as UTF8_STRING and "text/plain;charset=utf-8"; files as
// "text/uri-list" and "x-special/gnome-copied-files". Reads take the same
// forms (and Latin-1 STRING).
//
// One per process and display: the host makes one at start.
class X11Pasteboard final : public Pasteboard {
 public:
  // Connects to `display` (":1"; empty means $DISPLAY). Throws
  // PasteboardError when the display cannot be reached or lacks XFIXES.
  explicit X11Pasteboard(const std::string& display);
  ~X11Pasteboard() override;
  X11Pasteboard(const X11Pasteboard&) = delete;
  X11Pasteboard& operator=(const X11Pasteboard&) = delete;

  std::int64_t changeCount() const override;
  Task<std::vector<std::filesystem::path>> readFileURLs() override;
  Task<std::optional<std::string>> readText() override;
  bool writeText(const std::string& text) override;
  bool writeFileURLs(const std::vector<std::filesystem::path>& files) override;

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace hx
