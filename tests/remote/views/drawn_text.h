#pragma once

// What a person reads on a button, check box or menu row as Qt draws it, read
// through the accessibility interface: a single "&" is hidden (it marks the
// Alt key), "&&" shows as "&". And whether Qt bound Alt and a letter to it.

#include <QAccessible>
#include <QKeySequence>
#include <QMenu>
#include <QStringList>

namespace hx::test {

inline QString drawnName(QObject* shown) {
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(shown);
  return read ? read->text(QAccessible::Name) : QString();
}

inline QStringList drawnMenuRows(QMenu* menu) {
  QStringList rows;
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(menu);
  for (int i = 0; read && i < read->childCount(); ++i) rows << read->child(i)->text(QAccessible::Name);
  return rows;
}

inline bool bindsAKey(const QString& text) { return !QKeySequence::mnemonic(text).isEmpty(); }

}  // namespace hx::test
