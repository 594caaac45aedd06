#pragma once

#include <string>
#include <string_view>

namespace hx {

// What the locked-use service writes into the system's PAM stacks for a
// remote unlock, and the checks it makes on those files. A PAM service file
// is compared by its whole text: PAM keeps no bookkeeping in it.
namespace PamStackRules {

// The file that keeps the login service's previous stack, verbatim.
inline constexpr std::string_view fallback = "halvix-original";
// The file whose one rule runs the unlock module.
inline constexpr std::string_view remote = "halvix-remote";
// The unlock module's file name.
inline constexpr std::string_view moduleName = "pam_halvix.so";

inline constexpr std::string_view unsuitableText = "Check system authentication settings.";

// The remote rule: the module, sufficient, with its arguments.
std::string remoteRule(const std::string& module, const std::string& arguments);
// The login service's new stack: the remote rule first, so that its yes
// ends the authentication, then the previous stack, which decides alone
// whenever the module steps aside.
std::string wrapper();

// Whether `text` reads as a PAM service file: comments, blank lines,
// "@include <file>" and "[-]type control module [arguments]" lines, where
// control is a keyword or a bracketed list.
bool parses(std::string_view text);
// Whether the stack already leads to one of our files or the module.
bool containsOwnRule(std::string_view text);
// Throws ConnectionFault::unavailable(unsuitableText) unless `text` parses,
// holds at least one rule and leads to nothing of ours.
void validateOriginal(std::string_view text);

}  // namespace PamStackRules

}  // namespace hx
