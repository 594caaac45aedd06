#pragma once

// One QApplication for a whole test program, on a private Xvfb: widget tests
// drive real widgets in this process with QTest. Each test program that
// includes this registers the environment once (qt_on_xvfb.cpp).

#include <QApplication>

namespace hx::test {

// The application, or nothing when Xvfb is missing (tests then skip).
QApplication* qtApplication();
// Gives the application's screen another size than Xvfb's 1920 x 1080: a
// test program about small screens calls it at namespace scope, so that it
// holds before the application starts; true.
bool useQtScreen(int width, int height);
inline constexpr const char* qtMissingReason = "Xvfb is not installed";

}  // namespace hx::test
