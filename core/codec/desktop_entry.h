#pragma once

// The two layers of a desktop entry's values: the key file's string escapes
// (\s \n \t \r \\), and inside an Exec value the command line's own quoting
// and field codes. A reader undoes the string escapes first, then splits the
// command line; a writer quotes first, then escapes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hx::DesktopEntry {

// A value as a key file holds it: backslash, newline, tab and carriage
// return escaped.
std::string escapedString(std::string_view value);
// The value a key file's text stands for.
std::string unescapedString(std::string_view text);

// One Exec argument: in double quotes when it holds a space or a character
// the command line reserves, with `"`, `` ` ``, `$` and `\` escaped inside
// them; every % doubled, so none starts a field code.
std::string quotedExecArgument(std::string_view argument);
// The arguments of an Exec value (string escapes already undone): quoting
// undone, "%%" a percent sign, every other field code dropped (nothing here
// stands for files, addresses, the icon or the entry), empty arguments
// left out. Nothing when a quote is left open.
std::optional<std::vector<std::string>> execArguments(std::string_view exec);

}  // namespace hx::DesktopEntry
