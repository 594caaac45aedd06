#pragma once

// Text from the model, which is UTF-8, as Qt's strings (the same one-liner as
// the host's widgets).

#include <QString>
#include <string>

namespace hx {

inline QString toQString(const std::string& text) { return QString::fromStdString(text); }

}  // namespace hx
