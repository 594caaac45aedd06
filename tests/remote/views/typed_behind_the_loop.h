#pragma once

// Typing into a field whose model lives on a loop the test runs by hand, so
// that each key's state comes back only after the next key was typed: the
// loop takes each key's edit, a space is typed, the states waiting then are
// delivered, and the space is erased before everything settles.

#include <QApplication>
#include <QTest>
#include <functional>
#include <string_view>

namespace hx::test {

inline void typeBehindTheLoop(QWidget* field, std::string_view text, const std::function<void()>& runLoop,
                              const std::function<void()>& settle) {
  field->setFocus();
  for (const char key : text) {
    QTest::keyClick(field, key);
    runLoop();
    QTest::keyClick(field, Qt::Key_Space);
    QApplication::processEvents();
    QTest::keyClick(field, Qt::Key_Backspace);
    settle();
  }
}

}  // namespace hx::test
