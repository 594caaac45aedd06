#pragma once

namespace hx {

// Whether an X display opens: DISPLAY is set and the server answers. For a
// program that chooses between a window and none before its toolkit starts.
bool displayOpens();

}  // namespace hx
