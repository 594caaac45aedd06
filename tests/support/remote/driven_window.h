#pragma once

// HalvixRemoteDriven's windows: HalvixRemote's own computer list and chat
// window on the display the driver was given, on the main thread, drawing
// the program's snapshots through the same bridge as the shipped program.
// The driver's commands ask things of the windows from the program's loop;
// each answer is handed back on the windows' thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/codec/json_codec.h"
#include "platform/runtime/event_loop.h"

namespace hx {

class RemoteProgram;

class DrivenWindow {
 public:
  using Done = std::function<void(Json)>;

  // On the main thread; `program` lives on `loop` and outlives this.
  DrivenWindow(int& argc, char** argv, EventLoop& loop, RemoteProgram& program);
  ~DrivenWindow();
  DrivenWindow(const DrivenWindow&) = delete;
  DrivenWindow& operator=(const DrivenWindow&) = delete;

  // Shows the computer list and runs the windows until end(); the bridge
  // posts nothing to the loop afterwards.
  int run();
  // From any thread.
  void end();

  // From any thread; `done` runs on the windows' thread.
  //
  // The list's "Open Chat" on `computerID`'s row, as a person selects it and
  // presses the button: {"ok":<whether the chat window shows>}.
  void openChat(const std::string& computerID, Done done);
  // What the chat window's conversation rows show, in order:
  // {"shown","rows":[{"id","role","texts":[...]}...]}, "texts" being the
  // texts of the row's visible labels, or {"error"} before the chat window.
  void readConversation(Done done);
  // The chat window as drawn, saved as a PNG: {"ok":<whether it was saved>}.
  void saveScreenshot(const std::filesystem::path& file, Done done);

 private:
  struct Windows;
  std::unique_ptr<Windows> windows_;
};

}  // namespace hx
