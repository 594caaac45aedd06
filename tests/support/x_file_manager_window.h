#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/x_input_recorder.h"
#include "tests/support/xclip.h"

namespace hx::test {

// A top-level window standing in for an application on a private X server:
// it carries the WM_CLASS it is given ("Thunar" for a file manager), takes
// the keyboard focus and marks itself _NET_ACTIVE_WINDOW as a window manager
// would, and answers Control+C the way a file manager does, by copying what
// it was given onto CLIPBOARD (through xclip, for a file manager two files as
// "x-special/gnome-copied-files"). A thread watches the keyboard (through an
// XInputRecorder) until the object goes.
class XFileManagerWindow {
 public:
  XFileManagerWindow(const std::string& display, const std::string& wmClass);
  ~XFileManagerWindow();
  XFileManagerWindow(const XFileManagerWindow&) = delete;
  XFileManagerWindow& operator=(const XFileManagerWindow&) = delete;

  // What Control+C copies from now on; nothing is copied without it.
  void copiesOnControlC(std::string data, std::string target);
  // Makes this window the active one again.
  void activate();
  // The Control+C presses seen so far.
  int copyChords() const { return chords_; }

  // The copied-files form of a file manager's selection: "copy", then one
  // file URI per line.
  static std::string copiedFiles(const std::vector<std::string>& paths);

 private:
  void watch();

  std::string display_;
  struct Window;
  std::unique_ptr<Window> window_;
  std::unique_ptr<XInputRecorder> recorder_;
  std::mutex mutex_;
  std::string data_;
  std::string target_;
  std::unique_ptr<XclipCopy> copy_;
  std::atomic<int> chords_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace hx::test
