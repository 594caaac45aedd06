#pragma once

// One QApplication for a whole test program, on a private Xvfb: widget tests
// drive real widgets in this process with QTest. Each test program that
// includes this registers the environment once (qt_on_xvfb.cpp).

#include <QApplication>

namespace hx::test {

// The application, or nothing when Xvfb is missing (tests then skip).
QApplication* qtApplication();
inline constexpr const char* qtMissingReason = "Xvfb is not installed";

}  // namespace hx::test
