#pragma once

#include <QObject>
#include <QTimer>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace hx {

// Where the named widgets of the shown windows are on the screen, for a
// program outside that works the windows through the X server as a person
// would (moves the pointer there and clicks). Off unless HX_WIDGET_REPORT
// names the file to write, in a folder of this user that nobody else may
// write to; it only reports, so it lets nothing act on the program.
//
// The file is replaced whenever what it says changes (looked at every
// 100 ms): one JSON object per line, {"path","x","y","width","height"} in
// screen pixels, with "text" for labels and buttons, "checked" for
// check boxes, and "title" for a window. A widget's path is the object names
// of it and its named ancestors, joined by "/"; the tabs of a tab bar are
// "<bar's path>/tab:<text>".
class WidgetReport : public QObject {
 public:
  // The report the environment asks for, or none (with a warning when the
  // file's folder is not this user's own).
  static std::unique_ptr<WidgetReport> fromEnvironment();

  explicit WidgetReport(std::filesystem::path file);

  // What the report says now.
  static std::string describe();

 private:
  void refresh();

  std::filesystem::path file_;
  std::string written_;
  QTimer timer_;
};

}  // namespace hx
