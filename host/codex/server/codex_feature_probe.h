#pragma once

// Which optional features a Codex command-line tool lists
// (`codex features list`), asked through the terminal helper.

#include <set>
#include <string>
#include <string_view>

#include "core/base/time.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/task.h"

namespace hx::CodexFeatureProbe {

// A run still going after this long is stopped.
inline constexpr Seconds kTimeLimit{2.5};

// The first word of every line the tool prints, when it exits with status 0;
// empty on any failure. A non-empty answer is remembered per tool path for
// the life of the process.
Task<std::set<std::string>> probeFeatures(EventLoop& loop, std::string cliPath, std::string helperPath);

// The first word of every line of `output` (UTF-8, invalid bytes replaced),
// lines ending at LF, VT, FF, CR, U+0085, U+2028 or U+2029; blank lines and
// white space before a word are skipped.
std::set<std::string> featureNames(std::string_view output);

// For tests: forgets what was remembered.
void forgetRemembered();

}  // namespace hx::CodexFeatureProbe
