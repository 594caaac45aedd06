#pragma once

#include <string_view>

#include "core/codec/property_list_value.h"

// What the privileged service writes into the authorization rules of the
// screen-unlock right so that the login evaluation can succeed once through
// Halvix's mechanism, and the checks it makes around every write. The service
// reads and writes the rules itself; this namespace holds only names,
// definitions and pure predicates.
namespace hx::LockedUseAuthorizationRules {

// A rule definition: keys to property-list values, in the rule store's format.
using Definition = PropertyListDictionary;

// The right that is changed.
inline constexpr std::string_view right = "system.login.screensaver";
// Halvix's rule that runs the mechanism of the authorization plug-in.
inline constexpr std::string_view remote = "org.halvix.app.locked-use.remote";
// Halvix's rule that keeps the right's definition from before installation.
inline constexpr std::string_view fallback = "org.halvix.app.locked-use.original";

// The definition stored under `remote`: evaluates the plug-in's mechanism
// "remote" in the privileged authorization host, once, without sharing.
const Definition& pluginRule();

// The right's new definition: granted when `remote` grants it (a permit of the
// unlock authority) or else when `fallback` does (the prior local unlock).
Definition wrapper();

// The definition without the store's time stamps "created" and "modified".
Definition normalized(Definition definition);

// Whether a definition read back from the store holds what was written: every
// entry of `expected` is present and equal in `current`, apart from the store's
// own bookkeeping keys; the store may drop "shared" false and "timeout" 0.
// Extra keys of `current` are ignored.
bool matchesDefinition(const Definition& current, const Definition& expected);

// Whether the definition's "rule" (a list or a single name) names `remote` or
// `fallback`.
bool containsOwnRule(const Definition& definition);

// Accepts the right's prior definition for wrapping: not already Halvix's, and
// of class "rule", "user" or "evaluate-mechanisms". Otherwise throws
// ConnectionFault::unavailable("Check system authentication settings.").
void validateOriginal(const Definition& definition);

// Whether the right still holds what was installed: equal once the time stamps
// are set aside ("identifier", "requirement" and "version" must match too).
bool canRestore(const Definition& current, const Definition& installed);

}  // namespace hx::LockedUseAuthorizationRules
