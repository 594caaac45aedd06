#pragma once

#include <sys/types.h>

#include <string>

namespace hx::test {

// A private X server (Xvfb with RandR, XTEST, XFIXES, DAMAGE and MIT-SHM) for
// one test or fixture. The server picks a free display number itself and
// reports it once it accepts connections, so nothing waits on a fixed sleep.
// Tests that need X set DISPLAY from name(), or pass name() to the code under
// test; setAsDefault() does the former for the whole process.
class XvfbDisplay {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    int depth = 24;
    // Without it the server offers no XTEST, as a locked-down server may.
    bool xtest = true;
    // Without it the server offers no MIT-SCREEN-SAVER, which tells
    // whether its screen saver shows.
    bool screenSaver = true;
  };

  XvfbDisplay();
  explicit XvfbDisplay(Options options);
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // ":N", the value for DISPLAY.
  const std::string& name() const { return name_; }
  void setAsDefault() const;

  // False where Xvfb is not installed; tests then skip with this reason.
  static bool available();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace hx::test
