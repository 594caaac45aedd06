#pragma once

#include <memory>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/folders.h"

namespace hx {

class RemoteModel;

// Everything the HalvixRemote process is made of, on the model's loop: the
// user defaults, the paired computers' store, the short codes' lookups over
// HTTPS, the pairing and the model. Made and destroyed on the loop's thread.
class RemoteProgram {
 public:
  // The program's own folders and single-instance lock, apart from the
  // host's: a HalvixHost of the same user shares no file with it.
  static constexpr const char* kAppFolderName = "org.halvix.remote";
  static constexpr const char* kInstanceLockName = "remote-instance.lock";
  // The setting that names the official relay service.
  static constexpr const char* kServiceURLKey = "HXServiceURL";

  // Throws what the user defaults throw when their file cannot be read.
  RemoteProgram(EventLoop& loop, Folders folders);
  ~RemoteProgram();
  RemoteProgram(const RemoteProgram&) = delete;
  RemoteProgram& operator=(const RemoteProgram&) = delete;

  // For the views and the test driver, on the loop only.
  RemoteModel& model();
  const Folders& folders() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace hx
