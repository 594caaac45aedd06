#pragma once

// The one QApplication of a views benchmark: offscreen, in the light scheme,
// made on first use and kept to the process's end, since widgets held in a
// static benchmark's state may still be torn down after main.

#include <QApplication>
#include <cstdlib>

#include "remote/gitviews/qt/view_style.h"

namespace hx::bench {

inline QApplication& offscreenViewsApplication() {
  static int argc = 1;
  static char name[] = "halvix-views-bench";
  static char* argv[] = {name, nullptr};
  static QApplication* const app = [] {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    auto* made = new QApplication(argc, argv);
    ViewStyle::apply(ColorScheme::light);
    return made;
  }();
  return *app;
}

}  // namespace hx::bench
