#pragma once

#include <memory>
#include <string>

#include "core/base/error.h"
#include "platform/cursor/cursor_source.h"

namespace hx::cursor {

class CursorSourceError : public Error {
 public:
  using Error::Error;
};

// The pointer and cursor of an X server: the pointer from QueryPointer on
// the root window, the cursor from XFixes. XFixes tells every cursor change
// with the new cursor's serial, so an unchanged cursor costs no image read.
class X11CursorSource final : public CursorSource {
 public:
  // Connects to `displayName`; throws CursorSourceError when the display
  // cannot be reached or lacks XFixes.
  static std::unique_ptr<X11CursorSource> open(const std::string& displayName);
  ~X11CursorSource() override;

  std::optional<PointerLocation> pointer() override;
  std::optional<std::uint32_t> serial() override;
  std::optional<CursorImage> image() override;

  struct State;

 private:
  explicit X11CursorSource(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace hx::cursor
