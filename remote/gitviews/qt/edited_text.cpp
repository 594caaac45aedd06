#include "remote/gitviews/qt/edited_text.h"

#include <QCoreApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QTextCursor>

namespace hx {

EditedText::EditedText() : inFlight_(std::make_shared<int>(0)) {}

EditedText::Token EditedText::posting() {
  ++*inFlight_;
  // The count lives on the GUI thread: the loop only posts its decrement.
  return Token(nullptr, [count = std::weak_ptr<int>(inFlight_)](const void*) {
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app,
          [count] {
            if (const auto held = count.lock()) --*held;
          },
          Qt::QueuedConnection);
    }
  });
}

void EditedText::show(QLineEdit& field, const QString& value) const {
  if (editsOnTheirWay() || field.text() == value) return;
  const QSignalBlocker quiet(&field);
  field.setText(value);
}

void EditedText::show(QPlainTextEdit& field, const QString& value) const {
  if (editsOnTheirWay() || field.toPlainText() == value) return;
  const QSignalBlocker quiet(&field);
  field.setPlainText(value);
  field.moveCursor(QTextCursor::End);
}

}  // namespace hx
