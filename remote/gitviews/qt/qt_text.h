#pragma once

// Text from the model, which is UTF-8, as Qt's strings (the same one-liner as
// the host's widgets).

#include <QString>
#include <string>

namespace hx {

inline QString toQString(const std::string& text) { return QString::fromStdString(text); }

// For the text of a button, menu action, check box or group box that Halvix
// did not write as a mnemonic (a branch, a model, a file name, a decision the
// computer sent, or a fixed text with "&" in it): Qt would hide each single
// "&" and bind Alt with the letter after it.
inline QString literalText(QString text) { return text.replace('&', QStringLiteral("&&")); }
inline QString literalText(const std::string& text) { return literalText(toQString(text)); }

}  // namespace hx
