#pragma once

#include <filesystem>

#include "core/base/error.h"

namespace hx {

// Where the login item stands. The numbers are the ones the host model keeps
// and compares (1 is the only "on").
enum class LoginItemStatus {
  // Nothing starts the host at login.
  absent = 0,
  enabled = 1,
  // An entry exists but the user's desktop was told to skip it.
  hidden = 2,
  // Something is in the entry's place that cannot be read as one.
  unreadable = 3,
};

// Registering or removing the item failed; what() says which file and why.
class LoginItemError : public Error {
 public:
  using Error::Error;
};

// Starts the host when the user logs in to the desktop. Only the person
// switches it on (the window's "Open at login", the console's `login on`);
// nothing registers it on its own.
class LoginItem {
 public:
  virtual ~LoginItem() = default;

  virtual LoginItemStatus status() const = 0;
  // Makes the item start this executable at login (replacing a hidden or
  // damaged entry). Throws LoginItemError.
  virtual void registerItem() = 0;
  // Removes the item; an absent one is fine. Throws LoginItemError.
  virtual void unregisterItem() = 0;
  // The program the item starts; empty when there is none or it cannot be
  // read.
  virtual std::filesystem::path program() const { return {}; }
  // An enabled item whose program is no longer there (moved or removed) is
  // made to start this executable; true when it was. Throws LoginItemError.
  virtual bool followMovedProgram() { return false; }
};

}  // namespace hx
